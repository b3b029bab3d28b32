#pragma once
// ASCII-only case mapping: A-Z become a-z, every other byte (UTF-8 included)
// stays as it is.

#include <string>
#include <string_view>

namespace quarn_core::text {

[[nodiscard]] constexpr char to_ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] std::string to_ascii_lower(std::string_view s);

}  // namespace quarn_core::text
