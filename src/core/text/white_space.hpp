#pragma once
// Trimming by the Unicode White_Space property, used wherever user text is
// trimmed: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000, at both ends only. Texts are UTF-8;
// bytes that do not form a valid sequence are never white space.

#include <string>
#include <string_view>

namespace quarn_core::text {

[[nodiscard]] bool is_white_space(char32_t c);

// Invalid UTF-8 at an end is not white space and stops the trim there.
[[nodiscard]] std::string_view trim(std::string_view s);
[[nodiscard]] std::string_view trim_start(std::string_view s);
[[nodiscard]] std::string_view trim_end(std::string_view s);
// trim() as an owned string.
[[nodiscard]] std::string trimmed(std::string_view s);

// True when any character of `s` has the White_Space property.
[[nodiscard]] bool contains_white_space(std::string_view s);

// Older names of the trims, kept for existing callers.
[[nodiscard]] inline std::string_view trim_white_space(std::string_view s) { return trim(s); }
[[nodiscard]] inline std::string_view trim_white_space_start(std::string_view s) {
  return trim_start(s);
}
[[nodiscard]] inline std::string_view trim_white_space_end(std::string_view s) {
  return trim_end(s);
}

}  // namespace quarn_core::text
