#pragma once
// The expression tree of a formula. Each node owns its children; a tree is
// moved, not copied.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_tags::expr {

enum class UnaryOp : std::uint8_t { Neg, Not };
enum class BinaryOp : std::uint8_t { Add, Sub, Mul, Div, Lt, Le, Gt, Ge, Eq, Ne, And, Or };
// The built-in function a call names; Unknown for any other name.
enum class CallFn : std::uint8_t { Unknown, If, Abs, Min, Max, Round, Clamp };

[[nodiscard]] constexpr CallFn call_fn_of(std::string_view name) {
  if (name == "if") return CallFn::If;
  if (name == "abs") return CallFn::Abs;
  if (name == "min") return CallFn::Min;
  if (name == "max") return CallFn::Max;
  if (name == "round") return CallFn::Round;
  if (name == "clamp") return CallFn::Clamp;
  return CallFn::Unknown;
}

struct Expr {
  struct Number {
    double value = 0.0;
  };
  struct Bool {
    bool value = false;
  };
  struct Ident {
    std::string name;  // byte for byte as written
  };
  struct Unary {
    UnaryOp op = UnaryOp::Neg;
    std::unique_ptr<Expr> operand;
  };
  struct Binary {
    BinaryOp op = BinaryOp::Add;
    std::unique_ptr<Expr> left;
    std::unique_ptr<Expr> right;
  };
  struct Call {
    std::string name;
    std::vector<Expr> args;  // in source order
    // `name` resolved once, so evaluation need not compare text; a node left
    // Unknown is resolved by its name when evaluated.
    CallFn fn = CallFn::Unknown;
  };

  std::variant<Number, Bool, Ident, Unary, Binary, Call> node;

  [[nodiscard]] static Expr number(double v) { return Expr{Number{v}}; }
  [[nodiscard]] static Expr boolean(bool v) { return Expr{Bool{v}}; }
  [[nodiscard]] static Expr ident(std::string name) { return Expr{Ident{std::move(name)}}; }
  [[nodiscard]] static Expr unary(UnaryOp op, Expr operand) {
    return Expr{Unary{op, std::make_unique<Expr>(std::move(operand))}};
  }
  [[nodiscard]] static Expr binary(BinaryOp op, Expr left, Expr right) {
    return Expr{Binary{op, std::make_unique<Expr>(std::move(left)),
                       std::make_unique<Expr>(std::move(right))}};
  }
  [[nodiscard]] static Expr call(std::string name, std::vector<Expr> args) {
    const CallFn fn = call_fn_of(name);
    return Expr{Call{std::move(name), std::move(args), fn}};
  }
};

}  // namespace quarn_tags::expr
