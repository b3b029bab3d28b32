/*
 * Reads formula text into tokens in one pass from left to right. The loop in read_tokens reports a
 * failure as a plain message, and tokenize wraps that message as invalid_input. The first
 * character or number that does not read ends the pass, and the tokens found so far are dropped.
 * Each token keeps its byte span, which lets a caller cut the original text at token borders.
 */
#include "tags/expr/token.hpp"

#include <fmt/format.h>

#include "core/text/decimal.hpp"

namespace quarn_tags::expr {

namespace {

// Plain ranges, because the <cctype> functions depend on the locale and are undefined for negative
// char values. Bytes of non-ASCII characters match none of these tests.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_ident_start(char c) { return is_letter(c) || c == '_'; }
// A point may continue a name but not start one: "pump.1" is one identifier, while ".5" is refused
// at its point.
constexpr bool is_ident_part(char c) { return is_ident_start(c) || is_digit(c) || c == '.'; }
// The vertical tab is not among them: it is an unsupported character.
constexpr bool is_skipped(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The whole UTF-8 character starting at `at`; a byte that starts no valid
// sequence stands for itself as U+FFFD, so the message stays valid UTF-8.
std::string_view character_at(std::string_view text, std::size_t at) {
  // char may be signed, and a byte from 0x80 up would then compare as negative.
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return text.substr(at, 1);
  std::size_t len = 0;
  // C0 and C1 could only start overlong forms and F5 and above would pass U+10FFFF, so they get
  // the replacement character, as does a stray continuation byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
  } else {
    return "\xEF\xBF\xBD";
  }
  // A sequence cut off by the end of the text; this check also keeps the loop below in bounds.
  if (at + len > text.size()) return "\xEF\xBF\xBD";
  for (std::size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return "\xEF\xBF\xBD";
  }
  return text.substr(at, len);
}

// Reading stops at the first non-ASCII byte, so all characters before it take one byte and the
// byte column is also the character column.
std::string unsupported(std::string_view text, std::size_t at) {
  return fmt::format("第 {} 列出现不支持的字符 '{}'", at + 1, character_at(text, at));
}

// `at` serves only the column in the messages. Overflow gets its own wording, since such a number
// is well formed but too large.
std::expected<double, std::string> number_value(std::string_view digits, std::size_t at) {
  const auto v = quarn_core::text::read_decimal(digits);
  if (v) return *v;
  if (v.error() == quarn_core::text::DecimalFault::overflow)
    return std::unexpected(fmt::format("第 {} 列数字太大：{}", at + 1, digits));
  return std::unexpected(fmt::format("第 {} 列数字格式无效：{}", at + 1, digits));
}

}  // namespace

namespace {

// Every branch either moves `i` past what it read or returns, so the loop ends.
std::expected<std::vector<ExprToken>, std::string> read_tokens(std::string_view text) {
  std::vector<ExprToken> out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  // The span is taken from `i` before `i` moves, so `len` must be the operator's full length.
  auto push = [&](TokenKind kind, std::size_t len) {
    ExprToken t;
    t.kind = kind;
    t.start = i;
    t.end = i + len;
    out.push_back(std::move(t));
    i += len;
  };
  while (i < n) {
    const char c = text[i];
    if (is_skipped(c)) {
      ++i;
      continue;
    }
    if (is_digit(c)) {
      std::size_t j = i;
      bool point = false;
      // A second point ends the number: "1.2.3" stops after "1.2", and the next point is then
      // refused at column 4. Signs and exponents are not part of a number, so "1e5" reads as 1 and
      // the identifier e5.
      while (j < n && (is_digit(text[j]) || (text[j] == '.' && !point))) {
        if (text[j] == '.') point = true;
        ++j;
      }
      auto v = number_value(text.substr(i, j - i), i);
      if (!v) return std::unexpected(std::move(v.error()));
      ExprToken t;
      t.kind = TokenKind::Number;
      t.number = *v;
      t.start = i;
      t.end = j;
      out.push_back(std::move(t));
      i = j;
      continue;
    }
    if (is_ident_start(c)) {
      std::size_t j = i + 1;
      while (j < n && is_ident_part(text[j])) ++j;
      const std::string_view word = text.substr(i, j - i);
      ExprToken t;
      t.start = i;
      t.end = j;
      // The whole word is compared, case included, so "True" and "true.x" stay identifiers.
      if (word == "true" || word == "false") {
        t.kind = TokenKind::Bool;
        t.boolean = word == "true";
      } else {
        t.kind = TokenKind::Ident;
        t.ident = word;
      }
      out.push_back(std::move(t));
      i = j;
      continue;
    }
    // At the end of the text the NUL matches no second character, so a final "<" reads as Lt.
    const char next = i + 1 < n ? text[i + 1] : '\0';
    switch (c) {
      case '<':
        push(next == '=' ? TokenKind::Le : TokenKind::Lt, next == '=' ? 2 : 1);
        break;
      case '>':
        push(next == '=' ? TokenKind::Ge : TokenKind::Gt, next == '=' ? 2 : 1);
        break;
      case '!':
        push(next == '=' ? TokenKind::NotEq : TokenKind::Bang, next == '=' ? 2 : 1);
        break;
      case '=':
        if (next != '=') return std::unexpected(unsupported(text, i));
        push(TokenKind::EqEq, 2);
        break;
      case '&':
        if (next != '&') return std::unexpected(unsupported(text, i));
        push(TokenKind::AndAnd, 2);
        break;
      case '|':
        if (next != '|') return std::unexpected(unsupported(text, i));
        push(TokenKind::OrOr, 2);
        break;
      case '+':
        push(TokenKind::Plus, 1);
        break;
      case '-':
        push(TokenKind::Minus, 1);
        break;
      case '*':
        push(TokenKind::Star, 1);
        break;
      case '/':
        push(TokenKind::Slash, 1);
        break;
      case '(':
        push(TokenKind::LParen, 1);
        break;
      case ')':
        push(TokenKind::RParen, 1);
        break;
      case ',':
        push(TokenKind::Comma, 1);
        break;
      default:
        return std::unexpected(unsupported(text, i));
    }
  }
  return out;
}

}  // namespace

quarn_core::Result<std::vector<ExprToken>> tokenize(std::string_view text) {
  auto tokens = read_tokens(text);
  if (!tokens) return quarn_core::fail(quarn_core::ErrorKind::invalid_input, std::move(tokens.error()));
  return std::move(*tokens);
}

}  // namespace quarn_tags::expr
