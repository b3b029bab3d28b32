#pragma once
// JSON string escaping as every writer uses it: backslash before '"' and '\',
// \b \t \n \f \r for those controls, \u00XX (lower-case hex) for the other
// bytes below 0x20; everything else, '/' and non-ASCII included, stays raw.
// The input is assumed to be valid UTF-8.

#include <string>
#include <string_view>

namespace quarn_core::json {

// Appends s escaped, without surrounding quotes.
void append_escaped(std::string& out, std::string_view s);
// Appends s escaped, between double quotes.
void append_quoted(std::string& out, std::string_view s);
[[nodiscard]] std::string quoted(std::string_view s);

}  // namespace quarn_core::json
