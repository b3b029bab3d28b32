/*
 * Builds the unknown-variant message, repairing the word first when its bytes are malformed.
 */
#include "core/record/match.hpp"

#include "core/text/utf8.hpp"

namespace quarn_core::record {

std::string unknown_variant_message(std::string_view word,
                                    std::span<const std::string_view> words) {
  // Valid text goes in unchanged, without a lossy copy.
  if (text::is_valid_utf8(word)) return msg::unknown_variant(word, expected_list(words));
  return msg::unknown_variant(text::to_utf8_lossy(word), expected_list(words));
}

}  // namespace quarn_core::record
