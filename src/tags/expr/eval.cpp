#include "tags/expr/eval.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace quarn_tags::expr {

namespace {

constexpr int kMaxRoundDecimals = 6;

// A value while the tree is walked: a Bool rides as 1 or 0, which is both its
// number and (being 0 or at least 1) its truth, so only the final result needs
// the kind. Small enough to come back in registers.
struct Value {
  double number = 0.0;
  bool is_bool = false;
};

Value number(double v) { return {v, false}; }
Value boolean(bool b) { return {b ? 1.0 : 0.0, true}; }
bool truth(double v) { return std::fabs(v) > kTruthEpsilon; }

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

// Walks a tree left to right and stops at the first failure, which it keeps;
// every node checks `failed_` after each child so nothing runs past it.
class Evaluator {
 public:
  explicit Evaluator(const Bindings& bindings) : bindings_(bindings) {}

  Value value(const Expr& expr) {
    switch (expr.node.index()) {
      case 0:
        return number(std::get_if<Expr::Number>(&expr.node)->value);
      case 1:
        return boolean(std::get_if<Expr::Bool>(&expr.node)->value);
      case 2:
        return ident(*std::get_if<Expr::Ident>(&expr.node));
      case 3: {
        const Expr::Unary& n = *std::get_if<Expr::Unary>(&expr.node);
        const Value v = value(*n.operand);
        if (n.op == UnaryOp::Neg) return number(-v.number);
        return boolean(!truth(v.number));
      }
      case 4:
        return binary(*std::get_if<Expr::Binary>(&expr.node));
      default:
        return call(*std::get_if<Expr::Call>(&expr.node));
    }
  }

  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] std::string take_error() { return std::move(error_); }

 private:
  Value fail(std::string message) {
    failed_ = true;
    error_ = std::move(message);
    return {};
  }

  Value ident(const Expr::Ident& n) {
    const auto it = bindings_.find(n.name);
    if (it == bindings_.end()) [[unlikely]] {
      return fail(fmt::format("缺少依赖变量 '{}'", n.name));
    }
    const ExprValue& v = it->second;
    return v.is_bool() ? boolean(v.boolean) : number(v.number);
  }

  Value binary(const Expr::Binary& n) {
    const double x = value(*n.left).number;
    if (failed_) return {};
    const double y = value(*n.right).number;
    if (failed_) return {};
    switch (n.op) {
      case BinaryOp::Add:
        return number(x + y);
      case BinaryOp::Sub:
        return number(x - y);
      case BinaryOp::Mul:
        return number(x * y);
      case BinaryOp::Div:
        // A NaN divisor passes the test and gives NaN.
        if (std::fabs(y) < kTruthEpsilon) [[unlikely]] {
          return fail(std::string("除数为 0"));
        }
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
        return boolean(truth(x) && truth(y));
      case BinaryOp::Or:
        return boolean(truth(x) || truth(y));
    }
    return fail(std::string("不支持的运算"));
  }

  // The numbers of every argument folded left to right.
  template <class Fold>
  Value fold_args(const Expr::Call& n, double start, Fold fold) {
    double acc = start;
    for (const Expr& a : n.args) {
      const double v = value(a).number;
      if (failed_) return {};
      acc = fold(acc, v);
    }
    return number(acc);
  }

  Value round_call(const Expr::Call& n) {
    const double x = value(n.args[0]).number;
    if (failed_ || n.args.size() == 1) return number(std::round(x));
    const double digits = value(n.args[1]).number;
    if (failed_) return {};
    const double rounded = std::round(digits);  // a Bool gives 1 or 0
    // A NaN count gives 0; the comparisons keep it out of the cast.
    const int d = rounded >= kMaxRoundDecimals ? kMaxRoundDecimals
                  : rounded > 0                ? static_cast<int>(rounded)
                                               : 0;
    const double scale = std::pow(10.0, d);
    return number(std::round(x * scale) / scale);
  }

  Value clamp_call(const Expr::Call& n) {
    double v[3];
    for (int i = 0; i < 3; ++i) {
      v[i] = value(n.args[i]).number;
      if (failed_) return {};
    }
    // Reversed bounds work; a NaN bound yields the other; two NaN bounds give NaN.
    const double lo = min_ignoring_nan(v[1], v[2]);
    const double hi = max_ignoring_nan(v[1], v[2]);
    if (std::isnan(lo) || std::isnan(v[0])) {
      return number(std::numeric_limits<double>::quiet_NaN());
    }
    return number(v[0] < lo ? lo : (v[0] > hi ? hi : v[0]));
  }

  Value call(const Expr::Call& n) {
    // A node built without the factory is resolved by its name here.
    const CallFn fn = n.fn != CallFn::Unknown ? n.fn : call_fn_of(n.name);
    const std::size_t count = n.args.size();
    switch (fn) {
      case CallFn::If:
        if (count != 3) break;
        {
          const double c = value(n.args[0]).number;
          if (failed_) return {};
          return value(n.args[truth(c) ? 1 : 2]);
        }
      case CallFn::Abs:
        if (count != 1) break;
        return number(std::fabs(value(n.args[0]).number));
      case CallFn::Min:
        if (count == 0) break;
        return fold_args(n, std::numeric_limits<double>::infinity(), min_ignoring_nan);
      case CallFn::Max:
        if (count == 0) break;
        return fold_args(n, -std::numeric_limits<double>::infinity(), max_ignoring_nan);
      case CallFn::Round:
        if (count != 1 && count != 2) break;
        return round_call(n);
      case CallFn::Clamp:
        if (count != 3) break;
        return clamp_call(n);
      case CallFn::Unknown:
        break;
    }
    return fail(fmt::format("不支持的函数 {}", n.name));
  }

  const Bindings& bindings_;
  bool failed_ = false;
  std::string error_;
};

}  // namespace

quarn_core::Result<ExprValue> eval(const Expr& expr, const Bindings& bindings) {
  Evaluator e(bindings);
  const Value v = e.value(expr);
  if (e.failed()) return quarn_core::fail(quarn_core::ErrorKind::invalid_input, e.take_error());
  return v.is_bool ? ExprValue::of_bool(v.number != 0.0) : ExprValue::of_number(v.number);
}

}  // namespace quarn_tags::expr
