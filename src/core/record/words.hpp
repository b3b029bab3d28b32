#pragma once
// Enumeration words: every enumeration that records read or write declares its
// words once, in declared order, through an ADL-found `word_table` beside the
// enum. A value's word is `words[index]`, so the enum's underlying values must
// run 0, 1, 2 … in the same order.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace quarn_core::record {

template <class E, std::size_t N>
struct WordTable {
  std::array<std::string_view, N> words;

  [[nodiscard]] static constexpr std::size_t size() { return N; }
};

// Declares the words of E in declared order:
//   constexpr auto word_table(std::type_identity<Mode>) { return record::words<Mode>("a", "b"); }
template <class E, class... W>
constexpr WordTable<E, sizeof...(W)> words(W... w) {
  static_assert(std::is_enum_v<E>);
  return WordTable<E, sizeof...(W)>{{std::string_view(w)...}};
}

template <class E>
concept Word = std::is_enum_v<E> && requires {
  word_table(std::type_identity<E>{});
};

template <Word E>
inline constexpr auto word_table_of = word_table(std::type_identity<E>{});

template <Word E>
[[nodiscard]] constexpr std::string_view word_of(E value) {
  return word_table_of<E>.words[static_cast<std::size_t>(value)];
}

inline constexpr std::size_t no_word = static_cast<std::size_t>(-1);

// The position of `word` in `words`: exact match, length first and then bytes;
// no allocation. no_word when it is none of them.
[[nodiscard]] constexpr std::size_t word_index(std::span<const std::string_view> words,
                                               std::string_view word) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].size() == word.size() && words[i] == word) return i;
  }
  return no_word;
}

template <Word E>
[[nodiscard]] constexpr std::optional<E> find_word(std::string_view word) {
  const std::size_t i = word_index(word_table_of<E>.words, word);
  if (i == no_word) return std::nullopt;
  return static_cast<E>(i);
}

}  // namespace quarn_core::record
