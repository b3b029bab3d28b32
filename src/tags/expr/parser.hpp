#pragma once
// The formula parser: recursive descent over the tokens, one function per
// precedence level, lowest first. Binary levels are loops, so long chains of
// one operator do not deepen the recursion; only prefix operators, groups and
// call argument lists count as nesting.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "tags/expr/expr.hpp"
#include "tags/expr/token.hpp"

namespace quarn_tags::expr {

inline constexpr std::size_t kMaxFormulaBytes = 1024;
inline constexpr std::size_t kMaxNestingDepth = 64;

struct Parser {
  std::vector<ExprToken> tokens;
  std::size_t pos = 0;    // index of the next token
  std::size_t depth = 0;  // nesting levels open

  // A copy of the next token, advancing past it; none when no token is left.
  [[nodiscard]] std::optional<ExprToken> next();
  // The next token without advancing; null when no token is left.
  [[nodiscard]] const ExprToken* peek() const {
    return pos < tokens.size() ? &tokens[pos] : nullptr;
  }
  [[nodiscard]] bool next_is(TokenKind kind) const {
    return pos < tokens.size() && tokens[pos].kind == kind;
  }
};

// The tree of a formula: trims Unicode white space, refuses an empty or
// over-long formula, tokenizes and parses one expression that must use every
// token. A failure is invalid_input with the message shown to the user.
[[nodiscard]] quarn_core::Result<Expr> parse_expr(std::string_view text);

// The precedence levels below, for the parser's own recursion.

[[nodiscard]] std::expected<Expr, std::string> parse_or(Parser& p);
[[nodiscard]] std::expected<Expr, std::string> parse_and(Parser& p);
[[nodiscard]] std::expected<Expr, std::string> parse_equality(Parser& p);
[[nodiscard]] std::expected<Expr, std::string> parse_comparison(Parser& p);
[[nodiscard]] std::expected<Expr, std::string> parse_additive(Parser& p);
[[nodiscard]] std::expected<Expr, std::string> parse_multiplicative(Parser& p);
// Prefix "-" and "!", then literals, references, calls and groups.
[[nodiscard]] std::expected<Expr, std::string> parse_call(Parser& p);

// The built-in functions abs, min, max, round, clamp and if with their
// argument counts; any other name is refused.
[[nodiscard]] std::expected<void, std::string> check_call_arity(std::string_view name,
                                                                std::size_t count);

}  // namespace quarn_tags::expr
