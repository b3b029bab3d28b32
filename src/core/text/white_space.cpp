#include "core/text/white_space.hpp"

#include <cstdint>

namespace quarn_core::text {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Length of the white-space character that starts at s[i], or 0.
std::size_t ws_len_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  // C0 and C1 only start overlong two-byte forms; no white space needs four bytes.
  std::size_t n = b0 >= 0xC2 && b0 <= 0xDF ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t c = n == 2 ? (b0 & 0x1F) : (b0 & 0x0F);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // A three-byte form below U+0800 is overlong; U+D800..U+DFFF are surrogates.
  if (n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) return 0;
  return is_white_space(c) ? n : 0;
}

}  // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = ws_len_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80)
      --start;
    const std::size_t n = ws_len_at(s.substr(0, end), start);
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

bool contains_white_space(std::string_view s) {
  // A continuation byte never starts a sequence, so testing at every byte finds
  // exactly the white-space characters, also between invalid bytes.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (ws_len_at(s, i) != 0) return true;
  }
  return false;
}

}  // namespace quarn_core::text
