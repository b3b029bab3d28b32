#pragma once
// The tag names a formula mentions, and the rename of one of them inside a
// formula text.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "tags/expr/expr.hpp"

namespace quarn_tags::expr {

// Byte-ordered set of identifiers.
using IdentSet = std::set<std::string, std::less<>>;

// Old name to new name, applied at once: a name given a new one is never
// renamed again, so swaps and shifts need no temporary names.
using IdentRenames = std::map<std::string, std::string, std::less<>>;

// Adds every identifier of the tree to `out` (names already there stay);
// function names are not identifiers.
void collect_idents(const Expr& expr, IdentSet& out);

// `text` with every identifier token spelled exactly `old_name` and not
// followed by "(" replaced by `new_name`; every other byte is kept, layout
// included. The text is tokenized untrimmed, so a tokenizer message counts
// columns from its very start; its failure is invalid_input. The result is
// not parsed.
[[nodiscard]] quarn_core::Result<std::string> rename_ident_in_expr(
    std::string_view text, std::string_view old_name, std::string_view new_name);

// The same for every old name of `renames` in one tokenizing of `text`.
[[nodiscard]] quarn_core::Result<std::string> rename_idents_in_expr(std::string_view text,
                                                                   const IdentRenames& renames);

}  // namespace quarn_tags::expr
