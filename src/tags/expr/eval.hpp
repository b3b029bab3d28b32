#pragma once
// The evaluator of formula trees over named input values.

#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"
#include "tags/expr/expr.hpp"

namespace quarn_tags::expr {

// Below this magnitude a number is false and a divisor counts as zero.
inline constexpr double kTruthEpsilon = 1e-12;
// Below this difference two numbers are equal.
inline constexpr double kEqualEpsilon = 1e-9;

struct ExprValue {
  enum class Kind : std::uint8_t { Number, Bool };

  Kind kind = Kind::Number;
  double number = 0.0;   // the Number's value
  bool boolean = false;  // the Bool's value

  [[nodiscard]] static constexpr ExprValue of_number(double v) { return {Kind::Number, v, false}; }
  [[nodiscard]] static constexpr ExprValue of_bool(bool b) { return {Kind::Bool, 0.0, b}; }

  [[nodiscard]] constexpr bool is_number() const { return kind == Kind::Number; }
  [[nodiscard]] constexpr bool is_bool() const { return kind == Kind::Bool; }
  // A Bool counts 1 or 0.
  [[nodiscard]] constexpr double as_number() const {
    return kind == Kind::Bool ? (boolean ? 1.0 : 0.0) : number;
  }
  // A Number is true when its magnitude exceeds kTruthEpsilon (NaN is false).
  [[nodiscard]] bool truth() const {
    return kind == Kind::Bool ? boolean : std::fabs(number) > kTruthEpsilon;
  }

  // Same kind and the same value of that kind; a NaN equals nothing.
  friend constexpr bool operator==(const ExprValue& a, const ExprValue& b) {
    if (a.kind != b.kind) return false;
    return a.kind == Kind::Bool ? a.boolean == b.boolean : a.number == b.number;
  }
};

// Hashes names so that bindings can be searched by string_view.
struct NameHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Input values by exact name. Hashed: a formula looks a name up at every use.
using Bindings = std::unordered_map<std::string, ExprValue, NameHash, std::equal_to<>>;

// The value of the tree; a name without a binding, a division by (nearly)
// zero and a call the parser would not have built are the failures. Infinite
// and NaN results are values, not failures; each failure is invalid_input.
[[nodiscard]] quarn_core::Result<ExprValue> eval(const Expr& expr, const Bindings& bindings);

}  // namespace quarn_tags::expr
