/*
 * Looks up variables through a stored lookup function, which either asks the process or searches a
 * table the function owns. Raw values pass through untouched; text() decodes the bytes together
 * with their offsets, moves inward from both ends past white space, and cuts the original string
 * at those offsets, so nothing is re-encoded.
 */
#include "platform/environment.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace quarn_platform {

namespace {

// This library stands below core, so it decodes UTF-8 itself: the scalar
// values of `s`, or nothing when a sequence is invalid (overlong forms,
// surrogates and values above U+10FFFF included).
std::optional<std::vector<std::pair<char32_t, std::size_t>>> decode(std::string_view s) {
  std::vector<std::pair<char32_t, std::size_t>> out;  // value, byte offset
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    // The lead byte gives the sequence length; 0 marks bytes that cannot start one: 0x80 to 0xBF,
    // 0xC0 and 0xC1 (which could only begin overlong forms) and 0xF5 upward.
    std::size_t n = b0 < 0x80 ? 1 : b0 >= 0xC2 && b0 <= 0xDF ? 2 : (b0 & 0xF0) == 0xE0 ? 3
                                : b0 >= 0xF0 && b0 <= 0xF4   ? 4
                                                             : 0;
    if (n == 0 || i + n > s.size()) return std::nullopt;
    char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<std::uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      c = (c << 6) | (b & 0x3F);
    }
    // Two-byte forms need no check here, as a lead of 0xC2 or more already gives at least 0x80.
    if ((n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
        (n == 4 && (c < 0x10000 || c > 0x10FFFF)))
      return std::nullopt;
    out.emplace_back(c, i);
    i += n;
  }
  return out;
}

// The Unicode White_Space property, as core's trim reads it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

Environment Environment::process() {
  return Environment([](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

Environment Environment::of(std::map<std::string, std::string> vars) {
  return Environment(
      [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
      });
}

std::optional<std::string> Environment::text(const std::string& name) const {
  const auto v = raw(name);
  if (!v) return std::nullopt;
  const auto chars = decode(*v);
  if (!chars) return std::nullopt;
  std::size_t first = 0;
  std::size_t last = chars->size();
  while (first < last && is_white_space((*chars)[first].first)) ++first;
  while (last > first && is_white_space((*chars)[last - 1].first)) --last;
  if (first == last) return std::nullopt;
  const std::size_t begin = (*chars)[first].second;
  // For U+3000, a, b, space (6 bytes), first is 1 and last is 3, so bytes 3 up to 5 remain.
  const std::size_t end = last < chars->size() ? (*chars)[last].second : v->size();
  return v->substr(begin, end - begin);
}

}  // namespace quarn_platform
