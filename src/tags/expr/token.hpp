#pragma once
// Tokens of the formula language of calculated tags.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quarn_tags::expr {

enum class TokenKind : std::uint8_t {
  Number,
  Bool,
  Ident,
  Plus,
  Minus,
  Star,
  Slash,
  Lt,
  Le,
  Gt,
  Ge,
  EqEq,
  NotEq,
  AndAnd,
  OrOr,
  Bang,
  LParen,
  RParen,
  Comma,
};

struct ExprToken {
  TokenKind kind = TokenKind::Number;
  double number = 0.0;    // Number: always finite
  bool boolean = false;   // Bool
  std::string ident;      // Ident: ASCII letters, digits, "_" and "."
  std::size_t start = 0;  // byte span in the text read, end exclusive
  std::size_t end = 0;

  friend bool operator==(const ExprToken&, const ExprToken&) = default;
};

// The tokens of `text`, read byte by byte; columns in the messages are
// 1 + the byte offset in `text` itself. Empty text gives no tokens; a text
// that does not read is invalid_input.
[[nodiscard]] quarn_core::Result<std::vector<ExprToken>> tokenize(std::string_view text);

}  // namespace quarn_tags::expr
