#pragma once
// Byte-level helpers for request paths.

#include <string>
#include <string_view>

namespace halvane::http {

// Decodes every "%" followed by two hex digits; any other "%" stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view s);

// The value of one hex digit, or -1.
[[nodiscard]] int hex_value(char c);

}  // namespace halvane::http
