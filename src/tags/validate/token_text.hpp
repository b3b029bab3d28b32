#pragma once
// How the formula parser shows a token in its messages: the kind word, and
// for numbers, truth words and identifiers the value in parentheses:
// Number(2.0), Number(1e16), Bool(true), Ident("x"), RParen.

#include <string>

#include "tags/expr/token.hpp"

namespace quarn_tags::validate {

// The shortest text that reads back to `v`: plain with at least one digit
// after the point for 0 and magnitudes in [1e-4, 1e16) ("2.0", "0.25"),
// otherwise with an exponent without "+" or leading zeros ("1e16", "1.5e-7").
[[nodiscard]] std::string token_number_text(double v);

[[nodiscard]] std::string token_text(const expr::ExprToken& token);

// "Some(" + token_text + ")" for a token, "None" for the end of the formula.
[[nodiscard]] std::string wrapped_token_text(const expr::ExprToken* token);

}  // namespace quarn_tags::validate
