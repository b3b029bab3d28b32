#pragma once
// Key and word matching of the record readers, with their failures.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/expected_list.hpp"
#include "core/record/decode_error.hpp"
#include "core/record/fields.hpp"
#include "core/record/words.hpp"

namespace quarn_core::record {

// "unknown variant `{word}`, expected {words}"; invalid UTF-8 in the word is
// shown with each bad sequence replaced by U+FFFD.
[[nodiscard]] std::string unknown_variant_message(std::string_view word,
                                                  std::span<const std::string_view> words);

// The declared key that `key` names (its position), nullopt for a key the
// record skips or keeps, or the refusal of a record that refuses undeclared keys.
template <Record R>
[[nodiscard]] DecodeResult<std::optional<std::size_t>> match_key(std::string_view key) {
  const std::size_t i = find_key<R>(key);
  if (i != kNoKey) return i;
  if constexpr (table_of<R>.undeclared == Undeclared::refuse) {
    static constexpr auto keys = table_of<R>.keys();
    return std::unexpected(
        RecordDecodeError(ErrorClass::data, msg::unknown_field(key, expected_list(keys))));
  } else {
    return std::nullopt;
  }
}

template <Word E>
[[nodiscard]] DecodeResult<E> match_word(std::string_view word) {
  static constexpr auto& words = word_table_of<E>.words;
  const std::size_t i = word_index(words, word);
  if (i == no_word)
    return std::unexpected(
        RecordDecodeError(ErrorClass::data, unknown_variant_message(word, words)));
  return static_cast<E>(i);
}

}  // namespace quarn_core::record
