#pragma once
// Internally tagged records: one of several variants, written as one object
// whose tag key holds the variant's word and whose other keys are the
// variant's. The type is a std::variant of record types (or a class derived
// from one), and declares its table once, in its own namespace:
//
//   struct Action : std::variant<Save, Drop> { using variant::variant; };
//   constexpr auto tagged_table(std::type_identity<Action>) {
//     return record::tagged<Action>("Action", "kind", record::variant<Save>("save", "Save"),
//                                   record::variant<Drop>("drop", "Drop"));
//   }
//
// Variants are listed in the order of the std::variant's alternatives; each
// variant is a record with its own field table. Messages name a variant
// "struct variant {Name}::{Variant}".

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace quarn_core::record {

template <class V>
struct VariantEntry {
  using type = V;
  std::string_view word;  // the tag's value
  std::string_view name;  // shown in length texts
};

template <class V>
constexpr VariantEntry<V> variant(std::string_view word, std::string_view name) {
  return {word, name};
}

template <class T, class... V>
struct TaggedTable {
  static constexpr std::size_t size = sizeof...(V);

  std::string_view name;  // "internally tagged enum {name}"
  std::string_view tag;   // the tag key
  std::tuple<VariantEntry<V>...> variants;

  [[nodiscard]] constexpr std::array<std::string_view, size> words() const {
    return std::apply(
        [](const auto&... v) { return std::array<std::string_view, size>{v.word...}; }, variants);
  }
};

namespace detail {
template <class T, class... V, class... A>
constexpr bool alternatives_are(const std::variant<A...>*) {
  return std::is_same_v<std::variant<V...>, std::variant<A...>>;
}
}  // namespace detail

template <class T, class... V>
constexpr TaggedTable<T, V...> tagged(std::string_view name, std::string_view tag,
                                      VariantEntry<V>... variants) {
  static_assert(detail::alternatives_are<T, V...>(static_cast<const T*>(nullptr)),
                "the variants are the alternatives of the type, in order");
  return TaggedTable<T, V...>{name, tag, std::tuple<VariantEntry<V>...>{variants...}};
}

template <class T>
concept Tagged = std::is_class_v<T> && requires {
  tagged_table(std::type_identity<T>{});
};

template <Tagged T>
inline constexpr auto tagged_table_of = tagged_table(std::type_identity<T>{});

// Calls fn(std::integral_constant<std::size_t, I>) for the runtime index i.
template <std::size_t N, class Fn>
constexpr decltype(auto) visit_index(std::size_t i, Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>)->decltype(auto) {
    using Ret = decltype(fn(std::integral_constant<std::size_t, 0>{}));
    Ret ret{};
    ((i == I ? (ret = fn(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
    return ret;
  }
  (std::make_index_sequence<N>{});
}

}  // namespace quarn_core::record
