/*
 * Collects the identifiers of a parsed formula and renames them inside formula text. Collecting
 * walks the tree, while renaming builds none: it cuts the text at the byte spans of its tokens, so
 * spacing and the spelling of numbers survive. Both public renames run the same token loop and
 * differ only in the lookup they pass to it.
 */
#include "tags/expr/idents.hpp"

#include <cstddef>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tags/expr/token.hpp"

namespace quarn_tags::expr {

void collect_idents(const Expr& expr, IdentSet& out) {
  struct Visit {
    IdentSet& out;
    void operator()(const Expr::Number&) const {}
    void operator()(const Expr::Bool&) const {}
    void operator()(const Expr::Ident& n) const {
      if (out.find(n.name) == out.end()) out.insert(n.name);
    }
    void operator()(const Expr::Unary& n) const { collect_idents(*n.operand, out); }
    void operator()(const Expr::Binary& n) const {
      collect_idents(*n.left, out);
      collect_idents(*n.right, out);
    }
    // The call's own name is left out: "max(a, b)" adds a and b.
    void operator()(const Expr::Call& n) const {
      for (const Expr& a : n.args) collect_idents(a, out);
    }
  };
  std::visit(Visit{out}, expr.node);
}

namespace {

// `text` with each identifier token not followed by "(" replaced by what
// `new_name_of` gives for it, when it gives anything.
template <class NewNameOf>
quarn_core::Result<std::string> rename_tokens(std::string_view text, NewNameOf&& new_name_of) {
  auto tokens = tokenize(text);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  const std::vector<ExprToken>& ts = *tokens;
  std::string out;
  out.reserve(text.size());
  // End of the last replaced token; the text before it is already in `out`. Renaming a to xy in "a
  // + a" appends nothing and "xy", then " + " (bytes 1 to 4) and "xy".
  std::size_t copied = 0;
  for (std::size_t i = 0; i < ts.size(); ++i) {
    const ExprToken& t = ts[i];
    if (t.kind != TokenKind::Ident) continue;
    // White space makes no token, so "max (a)" counts as a call too.
    if (i + 1 < ts.size() && ts[i + 1].kind == TokenKind::LParen) continue;
    const std::optional<std::string_view> to = new_name_of(std::string_view(t.ident));
    if (!to) continue;
    out.append(text.substr(copied, t.start - copied));
    out.append(*to);
    copied = t.end;
  }
  // The rest after the last replacement, or the whole text when nothing was renamed.
  out.append(text.substr(copied));
  return out;
}

}  // namespace

quarn_core::Result<std::string> rename_ident_in_expr(std::string_view text,
                                                     std::string_view old_name,
                                                     std::string_view new_name) {
  return rename_tokens(text, [&](std::string_view name) -> std::optional<std::string_view> {
    if (name == old_name) return new_name;
    return std::nullopt;
  });
}

quarn_core::Result<std::string> rename_idents_in_expr(std::string_view text,
                                                      const IdentRenames& renames) {
  return rename_tokens(text, [&](std::string_view name) -> std::optional<std::string_view> {
    const auto it = renames.find(name);
    if (it == renames.end()) return std::nullopt;
    return std::string_view(it->second);
  });
}

}  // namespace quarn_tags::expr
