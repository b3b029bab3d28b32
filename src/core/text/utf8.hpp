#pragma once
// UTF-8 checks and character-wise counting and cutting. A character is a
// Unicode scalar value; in invalid input each invalid byte counts as one.

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn_core::text {

// Offset of the first byte of the first invalid sequence, or npos when valid.
// Overlong forms, surrogates and values above U+10FFFF are invalid.
[[nodiscard]] std::size_t find_invalid_utf8(std::string_view s) noexcept;
[[nodiscard]] inline bool is_valid_utf8(std::string_view s) noexcept {
  return find_invalid_utf8(s) == std::string_view::npos;
}

// Length of the valid sequence starting at s[i] (1..4), or 0 when invalid.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept;

// Replaces each maximal invalid subpart with U+FFFD.
[[nodiscard]] std::string to_utf8_lossy(std::string_view s);

[[nodiscard]] std::size_t count_chars(std::string_view s) noexcept;
// The first n characters; never splits a sequence.
[[nodiscard]] std::string_view cut_chars(std::string_view s, std::size_t n) noexcept;

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t c);

}  // namespace quarn_core::text
