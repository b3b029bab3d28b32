#include "tags/expr/eval.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace quarn_tags::expr {

namespace {

using Result = std::expected<ExprValue, std::string>;

constexpr int kMaxRoundDecimals = 6;

ExprValue number(double v) { return ExprValue::of_number(v); }
ExprValue boolean(bool b) { return ExprValue::of_bool(b); }

// The other side when one is NaN; both NaN stays NaN.
double min_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}
double max_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

Result binary(const Expr::Binary& n, const Bindings& b) {
  Result l = eval(*n.left, b);
  if (!l) return l;
  Result r = eval(*n.right, b);
  if (!r) return r;
  const double x = l->as_number();
  const double y = r->as_number();
  switch (n.op) {
    case BinaryOp::Add:
      return number(x + y);
    case BinaryOp::Sub:
      return number(x - y);
    case BinaryOp::Mul:
      return number(x * y);
    case BinaryOp::Div:
      // A NaN divisor passes the test and gives NaN.
      if (std::fabs(y) < kTruthEpsilon) return std::unexpected(std::string("除数为 0"));
      return number(x / y);
    case BinaryOp::Lt:
      return boolean(x < y);
    case BinaryOp::Le:
      return boolean(x <= y);
    case BinaryOp::Gt:
      return boolean(x > y);
    case BinaryOp::Ge:
      return boolean(x >= y);
    case BinaryOp::Eq:
      return boolean(std::fabs(x - y) < kEqualEpsilon);
    case BinaryOp::Ne:
      return boolean(std::fabs(x - y) >= kEqualEpsilon);
    case BinaryOp::And:
      return boolean(l->truth() && r->truth());
    case BinaryOp::Or:
      return boolean(l->truth() || r->truth());
  }
  return std::unexpected(std::string("不支持的运算"));
}

// The numbers of every argument, left to right, the first failure returned.
template <class Fold>
Result fold_args(const Expr::Call& n, const Bindings& b, double start, Fold fold) {
  double acc = start;
  for (const Expr& a : n.args) {
    Result v = eval(a, b);
    if (!v) return v;
    acc = fold(acc, v->as_number());
  }
  return number(acc);
}

Result round_call(const Expr::Call& n, const Bindings& b) {
  Result x = eval(n.args[0], b);
  if (!x) return x;
  if (n.args.size() == 1) return number(std::round(x->as_number()));
  Result dv = eval(n.args[1], b);
  if (!dv) return dv;
  const double rounded = std::round(dv->as_number());  // a Bool gives 1 or 0
  // A NaN count gives 0; the comparisons keep it out of the cast.
  const int d = rounded >= kMaxRoundDecimals ? kMaxRoundDecimals
                : rounded > 0                ? static_cast<int>(rounded)
                                             : 0;
  const double scale = std::pow(10.0, d);
  return number(std::round(x->as_number() * scale) / scale);
}

Result clamp_call(const Expr::Call& n, const Bindings& b) {
  double v[3];
  for (int i = 0; i < 3; ++i) {
    Result r = eval(n.args[i], b);
    if (!r) return r;
    v[i] = r->as_number();
  }
  // Reversed bounds work; a NaN bound yields the other; two NaN bounds give NaN.
  const double lo = min_ignoring_nan(v[1], v[2]);
  const double hi = max_ignoring_nan(v[1], v[2]);
  if (std::isnan(lo) || std::isnan(v[0])) return number(std::numeric_limits<double>::quiet_NaN());
  return number(v[0] < lo ? lo : (v[0] > hi ? hi : v[0]));
}

Result call(const Expr::Call& n, const Bindings& b) {
  const std::string& f = n.name;
  if (f == "if" && n.args.size() == 3) {
    Result c = eval(n.args[0], b);
    if (!c) return c;
    return eval(n.args[c->truth() ? 1 : 2], b);
  }
  if (f == "abs" && n.args.size() == 1) {
    Result v = eval(n.args[0], b);
    if (!v) return v;
    return number(std::fabs(v->as_number()));
  }
  if (f == "min" && !n.args.empty()) {
    return fold_args(n, b, std::numeric_limits<double>::infinity(), min_ignoring_nan);
  }
  if (f == "max" && !n.args.empty()) {
    return fold_args(n, b, -std::numeric_limits<double>::infinity(), max_ignoring_nan);
  }
  if (f == "round" && (n.args.size() == 1 || n.args.size() == 2)) return round_call(n, b);
  if (f == "clamp" && n.args.size() == 3) return clamp_call(n, b);
  return std::unexpected(fmt::format("不支持的函数 {}", f));
}

}  // namespace

Result eval(const Expr& expr, const Bindings& bindings) {
  switch (expr.node.index()) {
    case 0:
      return number(std::get_if<Expr::Number>(&expr.node)->value);
    case 1:
      return boolean(std::get_if<Expr::Bool>(&expr.node)->value);
    case 2: {
      const std::string& name = std::get_if<Expr::Ident>(&expr.node)->name;
      const auto it = bindings.find(name);
      if (it == bindings.end()) return std::unexpected(fmt::format("缺少依赖变量 '{}'", name));
      return it->second;
    }
    case 3: {
      const Expr::Unary& n = *std::get_if<Expr::Unary>(&expr.node);
      Result v = eval(*n.operand, bindings);
      if (!v) return v;
      if (n.op == UnaryOp::Neg) return number(-v->as_number());
      return boolean(!v->truth());
    }
    case 4:
      return binary(*std::get_if<Expr::Binary>(&expr.node), bindings);
    default:
      return call(*std::get_if<Expr::Call>(&expr.node), bindings);
  }
}

}  // namespace quarn_tags::expr
