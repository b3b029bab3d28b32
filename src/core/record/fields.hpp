#pragma once
// The declarative field table of a record. A record type R declares, in its
// own namespace (it is found by argument-dependent lookup), one function that
// returns its table:
//
//   constexpr auto record_table(std::type_identity<Req>) {
//     using R = Req;
//     return record::table<R>("Req",
//                             record::required("name", &R::name),
//                             record::defaulted("api", &R::api),
//                             record::optional("timeout_ms", &R::timeout_ms));
//   }
//
// Every reader and writer of R is generated from that table; nothing about a
// record is written twice: a defaulted key takes its default from the member's
// initialiser unless the table names another one.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quarn_core::json {
class Value;
}

namespace quarn_core::record {

// How a key behaves when it is absent (object form) or past the end (array form).
enum class Kind {
  required,            // absent: "missing field"; short array: length error
  optional,            // absent or null: no value; short array: length error
  defaulted,           // absent: the default; null is refused like any wrong kind
  optional_defaulted,  // absent or null: no value (or its default); short array: the default
  flatten,             // another record's members, written inline; never read
};

// When a writer emits the key.
enum class Write {
  always,            // an absent optional goes out as null
  when_present,      // an absent optional is left out
  null_when_absent,  // same as always, spelled out where a reader insists on null
  null_in_text,      // text writes an absent optional as null; the value form leaves it out
  when_not_empty,    // lists, maps and texts are left out when empty
  as_held,           // JSON values and kept keys: whatever is held, null included
};

// What a record does with keys it does not declare.
enum class Undeclared { skip, keep, refuse };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<std::remove_cvref_t<T>>::value;

// No default in the table: the member's initialiser, as a value-initialised R
// holds it.
struct ValueInit {};

// The field of a record whose declared members are written inline.
struct Inline {};

// The one value-initialised R that defaults are copied from.
template <class R>
const R& initialised() {
  static const R r{};
  return r;
}

template <class R, class M, class D>
struct Field {
  using record_type = R;
  using member_type = M;
  using fallback_type = D;

  std::string_view key;
  M R::*member;
  Kind kind;
  D fallback;  // ValueInit, Inline, a literal convertible to M, or a function returning M
  Write rule;
  std::string_view width{};  // an integer's name in messages, when not its width's

  [[nodiscard]] constexpr bool has_default() const {
    return kind == Kind::defaulted || kind == Kind::optional_defaulted;
  }
  [[nodiscard]] constexpr bool takes_null() const {
    return kind == Kind::optional || kind == Kind::optional_defaulted;
  }

  // Same key with another write rule.
  [[nodiscard]] constexpr Field write(Write w) const {
    Field f = *this;
    f.rule = w;
    return f;
  }

  // A count of things: its messages name it "usize", not "u64".
  [[nodiscard]] constexpr Field as_count() const {
    static_assert(std::is_same_v<M, std::size_t> && sizeof(std::size_t) == 8,
                  "a count is held as std::size_t");
    Field f = *this;
    f.width = "usize";
    return f;
  }

  void fill_default(R& out) const {
    if constexpr (std::is_same_v<D, ValueInit>) {
      out.*member = initialised<R>().*member;
    } else if constexpr (std::is_same_v<D, Inline>) {
      static_assert(sizeof(R) == 0, "a record with a flattened member is never read");
    } else if constexpr (std::is_invocable_v<const D&>) {
      out.*member = M(fallback());
    } else {
      out.*member = M(fallback);
    }
  }
};

template <class R, class M>
constexpr Field<R, M, ValueInit> required(std::string_view key, M R::*member) {
  static_assert(!is_optional_v<M>, "a required key is not held as std::optional");
  return {key, member, Kind::required, {}, Write::always};
}

template <class R, class M>
constexpr Field<R, M, ValueInit> optional(std::string_view key, M R::*member) {
  static_assert(is_optional_v<M>, "an optional key is held as std::optional");
  return {key, member, Kind::optional, {}, Write::when_present};
}

// The key defaulted to the member's own initialiser; a literal or a function
// as third argument where the JSON default differs from it.
template <class R, class M>
constexpr Field<R, M, ValueInit> defaulted(std::string_view key, M R::*member) {
  return {key, member, Kind::defaulted, {}, is_optional_v<M> ? Write::when_present : Write::always};
}

template <class R, class M, class D>
constexpr Field<R, M, D> defaulted(std::string_view key, M R::*member, D fallback) {
  return {key, member, Kind::defaulted, fallback,
          is_optional_v<M> ? Write::when_present : Write::always};
}

template <class R, class M>
constexpr Field<R, M, ValueInit> optional_defaulted(std::string_view key, M R::*member) {
  static_assert(is_optional_v<M>, "an optional key is held as std::optional");
  return {key, member, Kind::optional_defaulted, {}, Write::when_present};
}

template <class R, class M, class D>
constexpr Field<R, M, D> optional_defaulted(std::string_view key, M R::*member, D fallback) {
  static_assert(is_optional_v<M>, "an optional key is held as std::optional");
  return {key, member, Kind::optional_defaulted, fallback, Write::when_present};
}

// The members of the record `member` holds, written inline with their own
// rules where the field stands, for replies that show a record's members side
// by side with members of their own. A table with one is written, never read.
template <class R, class M>
constexpr Field<R, M, Inline> flatten(M R::*member) {
  static_assert(std::is_class_v<M> && !is_optional_v<M>, "a flattened member is a record");
  return {{}, member, Kind::flatten, {}, Write::always};
}

using KeptKeys = std::map<std::string, json::Value, std::less<>>;

// The catch-all member of a record that keeps its undeclared keys.
template <class R>
using KeptMember = KeptKeys R::*;

template <class R, class... F>
struct Table {
  using record_type = R;
  static constexpr std::size_t size = sizeof...(F);

  std::string_view name;  // "struct {name}" in messages
  std::tuple<F...> fields;
  Undeclared undeclared = Undeclared::skip;
  KeptMember<R> kept = nullptr;

  // Keeps undeclared keys whole in `member`, written back after the declared keys.
  [[nodiscard]] constexpr Table keep(KeptMember<R> member) const {
    Table t = *this;
    t.undeclared = Undeclared::keep;
    t.kept = member;
    return t;
  }
  // Refuses undeclared keys with "unknown field `{}`, expected {}".
  [[nodiscard]] constexpr Table refuse_unknown() const {
    Table t = *this;
    t.undeclared = Undeclared::refuse;
    return t;
  }

  // Whether a field writes another record's members inline.
  [[nodiscard]] constexpr bool flattens() const {
    return std::apply([](const auto&... f) { return ((f.kind == Kind::flatten) || ...); }, fields);
  }

  [[nodiscard]] constexpr std::array<std::string_view, size> keys() const {
    return std::apply([](const auto&... f) { return std::array<std::string_view, size>{f.key...}; },
                      fields);
  }
};

template <class R, class... F>
constexpr Table<R, F...> table(std::string_view name, F... fields) {
  static_assert((std::is_same_v<typename F::record_type, R> && ...),
                "every field belongs to the record");
  return Table<R, F...>{name, std::tuple<F...>{fields...}};
}

template <class R>
concept Record = std::is_class_v<R> && requires {
  record_table(std::type_identity<R>{});
};

template <Record R>
inline constexpr auto table_of = record_table(std::type_identity<R>{});

inline constexpr std::size_t kNoKey = static_cast<std::size_t>(-1);

// The declared keys of R in table order, held once (a local copy of the
// array would be rebuilt on every lookup).
template <Record R>
inline constexpr auto keys_of = table_of<R>.keys();

// The position of the declared key equal to `key` (length, then bytes), or
// kNoKey. Allocates nothing.
template <Record R>
[[nodiscard]] constexpr std::size_t find_key(std::string_view key) {
  const auto& keys = keys_of<R>;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].size() == key.size() && keys[i] == key) return i;
  }
  return kNoKey;
}

namespace detail {
// Field I's call when i is I, else the next field's: the result is returned as
// the call made it, with no default-built result to assign into.
template <std::size_t I, class Tab, class Fn>
constexpr decltype(auto) visit_field_from(const Tab& tab, std::size_t i, Fn& fn) {
  if constexpr (I + 1 >= Tab::size) {
    return fn(std::get<I>(tab.fields));
  } else {
    if (i == I) return fn(std::get<I>(tab.fields));
    return visit_field_from<I + 1>(tab, i, fn);
  }
}
}  // namespace detail

// Calls fn(field) for the field at runtime position i (< Tab::size).
template <class Tab, class Fn>
constexpr decltype(auto) visit_field(const Tab& tab, std::size_t i, Fn&& fn) {
  return detail::visit_field_from<0>(tab, i, fn);
}

template <class Tab, class Fn>
constexpr void for_each_field(const Tab& tab, Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, tab.fields);
}

}  // namespace quarn_core::record
