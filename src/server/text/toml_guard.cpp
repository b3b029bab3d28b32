#include "server/text/toml_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace halvane::text {

namespace {

// The library's own test, for the code points on which it falls through.
bool traps_the_reader(char32_t c) {
  if (c < 0xA0 || c > 0xFEFF || c == 0xA0 || c == 0x3000 || c == 0xFEFF) return false;
  const std::uint64_t block = (static_cast<std::uint64_t>(c) - 0xA0) / 0x3FA;
  return block == 0 || block == 11 || block == 63;
}

struct Decoded {
  char32_t code_point = 0;
  std::size_t size = 1;
};

// One UTF-8 sequence; a byte that starts none reads as U+FFFD, one byte long
// (the reader refuses it on its own).
Decoded decode(std::string_view s, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  const auto continuation = [&](std::size_t i) {
    return at + i < s.size() && (static_cast<unsigned char>(s[at + i]) & 0xC0) == 0x80;
  };
  const auto bits = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[at + i]) & 0x3F);
  };
  if (b0 >= 0xC2 && b0 <= 0xDF && continuation(1))
    return {(static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && continuation(1) && continuation(2))
    return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
  if (b0 >= 0xF0 && b0 <= 0xF4 && continuation(1) && continuation(2) && continuation(3))
    return {(static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3),
            4};
  return {b0 < 0x80 ? static_cast<char32_t>(b0) : U'\uFFFD', 1};
}

enum class State { code, comment, basic, literal, multi_basic, multi_literal };

}  // namespace

std::optional<TomlTrap> toml_reader_trap(std::string_view text) {
  State state = State::code;
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t at = 0;
  // After a backslash in a multi-line basic string: the reader tests the next
  // character, and after a line-ending backslash every one up to the first
  // that is not white space.
  bool after_backslash = false;
  const auto run_of = [&](char quote) {
    std::size_t n = 0;
    while (at + n < text.size() && text[at + n] == quote) ++n;
    return n;
  };
  while (at < text.size()) {
    const Decoded d = decode(text, at);
    const char32_t c = d.code_point;
    const TomlTrap here{line, column, c};
    std::size_t advance = d.size;
    switch (state) {
      case State::code:
        if (traps_the_reader(c)) return here;
        if (c == '#') {
          state = State::comment;
        } else if (c == '"' || c == '\'') {
          const bool multi = run_of(static_cast<char>(c)) >= 3;
          if (multi) advance = 3;
          state = c == '"' ? (multi ? State::multi_basic : State::basic)
                           : (multi ? State::multi_literal : State::literal);
        }
        break;
      case State::comment:
        if (c == '\n') state = State::code;
        break;
      case State::basic:
        if (c == '\\') {
          advance += at + 1 < text.size() ? decode(text, at + 1).size : 0;
        } else if (c == '"' || c == '\n') {
          state = State::code;
        }
        break;
      case State::literal:
        if (c == '\'' || c == '\n') state = State::code;
        break;
      case State::multi_basic:
        if (after_backslash) {
          if (c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
          after_backslash = false;
          if (traps_the_reader(c)) return here;
        }
        if (c == '\\') {
          const std::size_t next = at + 1;
          const bool blank = next < text.size() && (text[next] == ' ' || text[next] == '\t' ||
                                                    text[next] == '\r' || text[next] == '\n');
          if (blank || next >= text.size()) {
            after_backslash = true;
          } else {
            // An escape: its letter is tested when it is one of the blocks.
            const Decoded escaped = decode(text, next);
            if (traps_the_reader(escaped.code_point)) return TomlTrap{line, column + 1, escaped.code_point};
            advance += escaped.size;
          }
        } else if (c == '"' && run_of('"') >= 3) {
          // Up to two quotes before the closing three belong to the string.
          advance = run_of('"');
          state = State::code;
        }
        break;
      case State::multi_literal:
        if (c == '\'' && run_of('\'') >= 3) {
          advance = run_of('\'');
          state = State::code;
        }
        break;
    }
    // Columns count code points; a line feed starts the next line.
    const std::size_t end = std::min(at + advance, text.size());
    while (at < end) {
      if (text[at] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
      at += decode(text, at).size;
    }
  }
  return std::nullopt;
}

std::string toml_trap_message(const TomlTrap& trap) {
  return fmt::format(
      "the character U+{:04X} cannot stand here at line {} column {}: outside strings and comments "
      "(and after a backslash in a multi-line string) the TOML reader takes none of U+00A1 to "
      "U+0499, U+2C5E to U+3057 and U+FB26 to U+FEFE",
      static_cast<std::uint32_t>(trap.code_point), trap.line, trap.column);
}

}  // namespace halvane::text
