#pragma once
// ASCII-only case mapping and comparison: A-Z become a-z, every other byte
// (UTF-8 included) stays as it is.

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn_core::text {

[[nodiscard]] constexpr char to_ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] std::string to_ascii_lower(std::string_view s);

// Equal when they differ only in the case of ASCII letters.
[[nodiscard]] constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_ascii_lower(a[i]) != to_ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace quarn_core::text
