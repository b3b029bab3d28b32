/*
 * Renders formula tokens for messages. wrapped_token_text() puts the Some/None form around
 * token_text(), which starts from the kind word and passes a number on to token_number_text().
 */
#include "tags/validate/token_text.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <string_view>

#include "core/json/number_format.hpp"

namespace quarn_tags::validate {

namespace {

using expr::TokenKind;

// Indexed by TokenKind.
constexpr std::array<std::string_view, 19> kKindWords{
    "Number", "Bool", "Ident", "Plus",   "Minus", "Star", "Slash",  "Lt",     "Le",    "Gt",
    "Ge",     "EqEq", "NotEq", "AndAnd", "OrOr",  "Bang", "LParen", "RParen", "Comma",
};

}  // namespace

std::string token_number_text(double v) {
  const quarn_core::json::ShortestDigits d = quarn_core::json::shortest_digits(v);
  const std::string_view digits = d.view();
  std::string out;
  if (d.negative) out += '-';
  const double a = std::fabs(v);
  // The magnitude is tested, so a negative number takes the same form as its positive twin. Zero
  // needs its own test, being below 1e-4.
  if (a == 0.0 || (a >= 1e-4 && a < 1e16)) {
    if (d.exponent >= 0) {
      // The exponent belongs to the first digit, so exponent + 1 digits stand before the point.
      // 250 has digits "25" and exponent 2: one zero is added, giving "250.0". 12.5 has "125" and
      // exponent 1, giving "12.5".
      const auto whole = static_cast<std::size_t>(d.exponent) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, whole);
        out += '.';
        out += digits.substr(whole);
      }
    } else {
      out += "0.";
      // 0.00025 has digits "25" and exponent -4, so three zeros follow the point.
      out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.exponent);
  return out;
}

std::string token_text(const expr::ExprToken& token) {
  // The words must stay in the order of the enumerators: a kind added without its word at the same
  // index would show a wrong word or read past the array.
  std::string out(kKindWords[static_cast<std::size_t>(token.kind)]);
  switch (token.kind) {
    case TokenKind::Number:
      out += '(';
      out += token_number_text(token.number);
      out += ')';
      break;
    case TokenKind::Bool:
      out += token.boolean ? "(true)" : "(false)";
      break;
    case TokenKind::Ident:
      out += "(\"";
      out += token.ident;
      out += "\")";
      break;
    default:
      break;
  }
  return out;
}

std::string wrapped_token_text(const expr::ExprToken* token) {
  if (token == nullptr) return "None";
  return "Some(" + token_text(*token) + ")";
}

}  // namespace quarn_tags::validate
