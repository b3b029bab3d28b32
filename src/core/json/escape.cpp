#include "core/json/escape.hpp"

#include <array>
#include <cstdint>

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

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  std::size_t run = 0;  // start of the pending raw run
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char e = kEscape[static_cast<std::uint8_t>(s[i])];
    if (e == 0) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    out += '\\';
    out += e;
    if (e == 'u') {
      constexpr char hex[] = "0123456789abcdef";
      const auto b = static_cast<std::uint8_t>(s[i]);
      out += "00";
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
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
