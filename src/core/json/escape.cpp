#include "core/json/escape.hpp"

#include <algorithm>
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

// Whether any of the eight bytes at p is escaped.
bool has_escaped(const char* p) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  return ((((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w)) & kHigh) != 0;
}

// Writes one byte at w, escaped when it must be; past what was written. The
// second byte is written either way (there is room for six): a raw byte and
// a two-letter escape take the same path, with no branch to mispredict in
// text where quotes come every few bytes.
[[gnu::always_inline]] inline char* put_byte(char* w, char c) noexcept {
  const auto b = static_cast<std::uint8_t>(c);
  const char e = kEscape[b];
  w[0] = e != 0 ? '\\' : c;
  w[1] = e;
  if (e == 'u') [[unlikely]] {
    constexpr char hex[] = "0123456789abcdef";
    w[2] = '0';
    w[3] = '0';
    w[4] = hex[b >> 4];
    w[5] = hex[b & 0xF];
    return w + 6;
  }
  return w + (e != 0 ? 2 : 1);
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  const char* const p = s.data();
  const std::size_t n = s.size();
  const std::size_t first = find_escaped(p, 0, n);
  if (first == n) {
    out.append(p, n);
    return;
  }
  out.append(p, first);
  // A text with escapes (a pretty JSON text quoted whole has one every few
  // bytes) is written through a pointer, a block at a time into room for the
  // block's worst case (six bytes for one) made beforehand: eight bytes are
  // copied at once where none is escaped, the others byte by byte.
  constexpr std::size_t kBlock = 4096;
  std::size_t k = first;
  while (k < n) {
    const std::size_t block_end = std::min(n, k + kBlock);
    const std::size_t at = out.size();
    const std::size_t room = at + 6 * (block_end - k);
    if (out.capacity() < room) out.reserve(std::max(room, 2 * out.capacity()));
    out.resize_and_overwrite(room, [&](char* d, std::size_t) {
      char* w = d + at;
      for (; k + 8 <= block_end;) {
        if (!has_escaped(p + k)) {
          std::memcpy(w, p + k, 8);
          w += 8;
          k += 8;
          continue;
        }
        for (const std::size_t word_end = k + 8; k < word_end; ++k) w = put_byte(w, p[k]);
      }
      for (; k < block_end; ++k) w = put_byte(w, p[k]);
      return static_cast<std::size_t>(w - d);
    });
  }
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
