#pragma once
// The expression tree of a formula. Each node owns its children; a tree is
// moved, not copied.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_tags::expr {

enum class UnaryOp : std::uint8_t { Neg, Not };
enum class BinaryOp : std::uint8_t { Add, Sub, Mul, Div, Lt, Le, Gt, Ge, Eq, Ne, And, Or };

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
    return Expr{Call{std::move(name), std::move(args)}};
  }
};

}  // namespace quarn_tags::expr
