#include "core/json/escape.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace quarn_core::json {

namespace {

// 0: raw; otherwise the letter after the backslash, 'u' for \u00XX.
constexpr std::array<char, 256> make_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}

constexpr std::array<char, 256> kEscape = make_table();

// The first byte at or after i that is escaped (a control, '"' or '\\'), n
// when none: eight bytes at a time, as most texts have none or few.
std::size_t find_escaped(const char* p, std::size_t i, std::size_t n) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t b = w ^ (kOnes * '\\');
    // Exact for the lowest flagged byte, which is all that is looked at.
    const std::uint64_t hit =
        (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w)) & kHigh;
    if (hit != 0) return i + static_cast<std::size_t>(std::countr_zero(hit) / 8);
  }
  for (; i < n; ++i)
    if (kEscape[static_cast<std::uint8_t>(p[i])] != 0) return i;
  return n;
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  const char* const p = s.data();
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the pending raw run
  for (std::size_t i = find_escaped(p, 0, n); i < n; i = find_escaped(p, i + 1, n)) {
    const char e = kEscape[static_cast<std::uint8_t>(p[i])];
    out.append(p + run, i - run);
    run = i + 1;
    out += '\\';
    out += e;
    if (e == 'u') {
      constexpr char hex[] = "0123456789abcdef";
      const auto b = static_cast<std::uint8_t>(p[i]);
      out += "00";
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
  out.append(p + run, n - run);
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  append_escaped(out, s);
  out += '"';
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

}  // namespace quarn_core::json
