#pragma once
// The formula parser: one formula text to its tree.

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

// The tree of a formula: trims Unicode white space, refuses an empty or
// over-long formula, tokenizes and parses one expression that must use every
// token. A failure is invalid_input with the message shown to the user.
[[nodiscard]] quarn_core::Result<Expr> parse_expr(std::string_view text);

}  // namespace quarn_tags::expr
