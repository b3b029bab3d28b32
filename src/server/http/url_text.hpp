#pragma once
// Byte-level helpers for request paths.

#include <string>
#include <string_view>

namespace halvane::http {

// Decodes every "%" followed by two hex digits; any other "%" stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view s);

// Whether decoded path text holds a control character (U+0000 to U+001F,
// U+007F, or U+0080 to U+009F in UTF-8). A NUL would cut the path where the
// file system reads it while the text after it still chose the content type,
// so every path taken from a request is refused with one.
[[nodiscard]] bool has_control_character(std::string_view decoded);

// The value of one hex digit, or -1.
[[nodiscard]] int hex_value(char c);

}  // namespace halvane::http
