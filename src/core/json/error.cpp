/*
 * Gives the faults of a JSON read their wording and their place in the input. syntax_message
 * supplies the fixed text of a fault, and position_at derives line and column from a byte offset
 * by scanning the input. ReadError::text then joins a stored message with its position, if it has
 * one.
 */
#include "core/json/error.hpp"

#include <algorithm>

#include "core/json/number_format.hpp"

namespace quarn_core::json {

// The views refer to string literals, so they stay valid for the whole run.
std::string_view syntax_message(Syntax s) noexcept {
  switch (s) {
    case Syntax::eof_while_parsing_value:
      return "EOF while parsing a value";
    case Syntax::eof_while_parsing_list:
      return "EOF while parsing a list";
    case Syntax::eof_while_parsing_object:
      return "EOF while parsing an object";
    case Syntax::eof_while_parsing_string:
      return "EOF while parsing a string";
    case Syntax::expected_value:
      return "expected value";
    case Syntax::expected_ident:
      return "expected ident";
    case Syntax::expected_colon:
      return "expected `:`";
    case Syntax::expected_list_comma_or_end:
      return "expected `,` or `]`";
    case Syntax::expected_object_comma_or_end:
      return "expected `,` or `}`";
    case Syntax::expected_double_quote:
      return "expected `\"`";
    case Syntax::key_must_be_a_string:
      return "key must be a string";
    case Syntax::trailing_comma:
      return "trailing comma";
    case Syntax::trailing_characters:
      return "trailing characters";
    case Syntax::invalid_escape:
      return "invalid escape";
    case Syntax::unexpected_end_of_hex_escape:
      return "unexpected end of hex escape";
    case Syntax::lone_leading_surrogate_in_hex_escape:
      return "lone leading surrogate in hex escape";
    case Syntax::invalid_unicode_code_point:
      return "invalid unicode code point";
    case Syntax::control_character_while_parsing_string:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::invalid_number:
      return "invalid number";
    case Syntax::number_out_of_range:
      return "number out of range";
    case Syntax::recursion_limit_exceeded:
      return "recursion limit exceeded";
  }
  // Reached only by a number that names no enumerator, as each of them returns above.
  return "invalid syntax";
}

Position position_at(std::string_view input, std::size_t offset) noexcept {
  // Without the clamp, substr would throw for an offset past the end, and in a noexcept function
  // that ends the program.
  offset = std::min(offset, input.size());
  const std::string_view before = input.substr(0, offset);
  const std::size_t last_lf = before.rfind('\n');
  const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  const auto lfs =
      std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
  return Position{1 + static_cast<std::uint64_t>(lfs), offset - line_start};
}

std::string ReadError::text() const {
  if (!position_) return message_;
  std::string s = message_;
  s += " at line ";
  append_integer(s, position_->line);
  s += " column ";
  // Counted in bytes, not characters: a two-byte UTF-8 letter earlier in the line adds two.
  append_integer(s, position_->column);
  return s;
}

}  // namespace quarn_core::json
