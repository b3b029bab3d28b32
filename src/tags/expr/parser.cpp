#include "tags/expr/parser.hpp"

#include <cstddef>
#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/text/white_space.hpp"
#include "tags/validate/token_text.hpp"

namespace quarn_tags::expr {

// Recursive descent over the tokens, one function per precedence level,
// lowest first. Binary levels are loops, so long chains of one operator do
// not deepen the recursion; only prefix operators, groups and call argument
// lists count as nesting.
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


namespace {

using Result = std::expected<Expr, std::string>;

std::string unexpected_token(const ExprToken* token) {
  return "表达式语法错误，意外符号：" + validate::wrapped_token_text(token);
}

// Raises the nesting depth for a prefix operator, a group or a call.
std::expected<void, std::string> enter(Parser& p) {
  if (++p.depth > kMaxNestingDepth) {
    return std::unexpected(fmt::format("公式嵌套超过 {} 层", kMaxNestingDepth));
  }
  return {};
}

// One left-associative binary level: operands from `operand`, operators
// mapped by `op_of` (none: not an operator of this level).
template <class OpOf>
Result binary_level(Parser& p, Result (*operand)(Parser&), OpOf op_of) {
  Result left = operand(p);
  if (!left) return left;
  while (const ExprToken* t = p.peek()) {
    const std::optional<BinaryOp> op = op_of(t->kind);
    if (!op) break;
    ++p.pos;
    Result right = operand(p);
    if (!right) return right;
    left = Expr::binary(*op, std::move(*left), std::move(*right));
  }
  return left;
}

Result parse_arguments(Parser& p, std::string name) {
  ++p.pos;  // the "("
  if (auto e = enter(p); !e) return std::unexpected(std::move(e.error()));
  std::vector<Expr> args;
  if (!p.next_is(TokenKind::RParen)) {
    while (true) {
      Result arg = parse_or(p);
      if (!arg) return arg;
      args.push_back(std::move(*arg));
      if (!p.next_is(TokenKind::Comma)) break;
      ++p.pos;
    }
  }
  if (!p.next_is(TokenKind::RParen)) {
    return std::unexpected(fmt::format("函数 {}(...) 缺少右括号 ')'", name));
  }
  ++p.pos;
  --p.depth;
  if (auto a = check_call_arity(name, args.size()); !a)
    return std::unexpected(std::move(a.error()));
  return Expr::call(std::move(name), std::move(args));
}

// The nodes and the calls of a tree.
struct NodeCount {
  std::size_t nodes = 0;
  std::size_t calls = 0;

  void add(const Expr& e) {
    ++nodes;
    if (const auto* u = std::get_if<Expr::Unary>(&e.node)) {
      add(*u->operand);
    } else if (const auto* b = std::get_if<Expr::Binary>(&e.node)) {
      add(*b->left);
      add(*b->right);
    } else if (const auto* c = std::get_if<Expr::Call>(&e.node)) {
      ++calls;
      for (const Expr& a : c->args) add(a);
    }
  }
};

// Moves the nodes below a finished tree into allocations made in evaluation
// order: the parser builds children before their parents, between other
// allocations, and a walk over nodes scattered that way waits on memory at
// every step. The old nodes stay allocated until the move is done, so the
// allocator cannot hand one of them out again for a new node.
struct Relayout {
  std::vector<std::unique_ptr<Expr>> old_nodes;
  std::vector<std::vector<Expr>> old_args;

  void below(Expr& e) {
    if (auto* u = std::get_if<Expr::Unary>(&e.node)) {
      relocate(u->operand);
    } else if (auto* b = std::get_if<Expr::Binary>(&e.node)) {
      relocate(b->left);
      relocate(b->right);
    } else if (auto* c = std::get_if<Expr::Call>(&e.node)) {
      std::vector<Expr> args;
      args.reserve(c->args.size());
      for (Expr& a : c->args) args.push_back(std::move(a));
      old_args.push_back(std::exchange(c->args, std::move(args)));
      for (Expr& a : c->args) below(a);
    }
  }
  void relocate(std::unique_ptr<Expr>& slot) {
    old_nodes.push_back(std::exchange(slot, std::make_unique<Expr>(std::move(*slot))));
    below(*slot);
  }
};

}  // namespace

std::optional<ExprToken> Parser::next() {
  if (pos >= tokens.size()) return std::nullopt;
  return tokens[pos++];
}

namespace {

Result parse_text(std::string_view text) {
  const std::string_view trimmed = quarn_core::text::trim(text);
  if (trimmed.empty()) return std::unexpected(std::string("表达式不能为空"));
  if (trimmed.size() > kMaxFormulaBytes) {
    return std::unexpected(fmt::format("公式太长（超过 {} 字节）", kMaxFormulaBytes));
  }
  auto tokens = tokenize(trimmed);
  if (!tokens) return std::unexpected(tokens.error().message());
  Parser p{std::move(*tokens)};
  Result e = parse_or(p);
  if (!e) return e;
  if (const ExprToken* rest = p.peek()) {
    return std::unexpected("表达式末尾存在多余符号：" + validate::token_text(*rest));
  }
  NodeCount count;
  count.add(*e);
  Relayout relayout;
  relayout.old_nodes.reserve(count.nodes);
  relayout.old_args.reserve(count.calls);
  relayout.below(*e);
  return e;
}

}  // namespace

quarn_core::Result<Expr> parse_expr(std::string_view text) {
  auto e = parse_text(text);
  if (!e) return quarn_core::fail(quarn_core::ErrorKind::invalid_input, std::move(e.error()));
  return std::move(*e);
}

Result parse_or(Parser& p) {
  return binary_level(p, parse_and, [](TokenKind k) -> std::optional<BinaryOp> {
    if (k == TokenKind::OrOr) return BinaryOp::Or;
    return std::nullopt;
  });
}

Result parse_and(Parser& p) {
  return binary_level(p, parse_equality, [](TokenKind k) -> std::optional<BinaryOp> {
    if (k == TokenKind::AndAnd) return BinaryOp::And;
    return std::nullopt;
  });
}

Result parse_equality(Parser& p) {
  return binary_level(p, parse_comparison, [](TokenKind k) -> std::optional<BinaryOp> {
    if (k == TokenKind::EqEq) return BinaryOp::Eq;
    if (k == TokenKind::NotEq) return BinaryOp::Ne;
    return std::nullopt;
  });
}

Result parse_comparison(Parser& p) {
  return binary_level(p, parse_additive, [](TokenKind k) -> std::optional<BinaryOp> {
    switch (k) {
      case TokenKind::Lt:
        return BinaryOp::Lt;
      case TokenKind::Le:
        return BinaryOp::Le;
      case TokenKind::Gt:
        return BinaryOp::Gt;
      case TokenKind::Ge:
        return BinaryOp::Ge;
      default:
        return std::nullopt;
    }
  });
}

Result parse_additive(Parser& p) {
  return binary_level(p, parse_multiplicative, [](TokenKind k) -> std::optional<BinaryOp> {
    if (k == TokenKind::Plus) return BinaryOp::Add;
    if (k == TokenKind::Minus) return BinaryOp::Sub;
    return std::nullopt;
  });
}

Result parse_multiplicative(Parser& p) {
  return binary_level(p, parse_call, [](TokenKind k) -> std::optional<BinaryOp> {
    if (k == TokenKind::Star) return BinaryOp::Mul;
    if (k == TokenKind::Slash) return BinaryOp::Div;
    return std::nullopt;
  });
}

Result parse_call(Parser& p) {
  if (p.next_is(TokenKind::Minus) || p.next_is(TokenKind::Bang)) {
    const UnaryOp op = p.tokens[p.pos].kind == TokenKind::Minus ? UnaryOp::Neg : UnaryOp::Not;
    ++p.pos;
    if (auto e = enter(p); !e) return std::unexpected(std::move(e.error()));
    Result operand = parse_call(p);
    if (!operand) return operand;
    --p.depth;
    return Expr::unary(op, std::move(*operand));
  }
  std::optional<ExprToken> t = p.next();
  if (!t) return std::unexpected(unexpected_token(nullptr));
  switch (t->kind) {
    case TokenKind::Number:
      return Expr::number(t->number);
    case TokenKind::Bool:
      return Expr::boolean(t->boolean);
    case TokenKind::Ident:
      if (p.next_is(TokenKind::LParen)) return parse_arguments(p, std::move(t->ident));
      return Expr::ident(std::move(t->ident));
    case TokenKind::LParen: {
      if (auto e = enter(p); !e) return std::unexpected(std::move(e.error()));
      Result inner = parse_or(p);
      if (!inner) return inner;
      if (!p.next_is(TokenKind::RParen)) {
        return std::unexpected(std::string("括号表达式缺少右括号 ')'"));
      }
      ++p.pos;
      --p.depth;
      return inner;
    }
    default:
      return std::unexpected(unexpected_token(&*t));
  }
}

std::expected<void, std::string> check_call_arity(std::string_view name, std::size_t count) {
  bool ok = false;
  if (name == "abs") {
    ok = count == 1;
  } else if (name == "min" || name == "max") {
    ok = count >= 2;
  } else if (name == "round") {
    ok = count == 1 || count == 2;
  } else if (name == "clamp" || name == "if") {
    ok = count == 3;
  } else {
    return std::unexpected(
        fmt::format("不支持的函数 '{}'（仅允许 abs/min/max/round/clamp/if）", name));
  }
  if (!ok) return std::unexpected(fmt::format("内置函数 {} 的参数数量 {} 不正确", name, count));
  return {};
}

}  // namespace quarn_tags::expr
