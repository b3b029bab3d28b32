/*
 * Pins what formulas evaluate to, first from text through the parser and then from call nodes
 * built by hand. A formula is parsed into an expression and evaluated against named bindings, and
 * it gives a number, a bool or an error. The main table turns each outcome into text, so values,
 * NaN and messages are compared in the same way.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tags/expr/eval.hpp"
#include "tags/expr/parser.hpp"
#include "tags/validate/token_text.hpp"

namespace {

using quarn_tags::expr::Bindings;
using quarn_tags::expr::eval;
using quarn_tags::expr::Expr;
using quarn_tags::expr::ExprValue;
using quarn_tags::expr::parse_expr;

// NaN compares unequal even to itself, so an expected NaN can't be checked with a plain comparison
// and has to go through the text form.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// "Number(x)", "Bool(b)" or "error <message>"; NaN shows as "Number(NaN)".
std::string outcome(std::string_view formula, const Bindings& b) {
  // Parse errors get their own prefix, so a formula that fails to parse can't pass as an
  // evaluation error.
  auto e = parse_expr(formula);
  if (!e) return "parse error " + e.error().message();
  auto v = eval(*e, b);
  if (!v) return "error " + v.error().message();
  if (v->is_bool()) return v->boolean ? "Bool(true)" : "Bool(false)";
  if (std::isnan(v->number)) return "Number(NaN)";
  if (std::isinf(v->number)) return v->number > 0 ? "Number(inf)" : "Number(-inf)";
  return "Number(" + quarn_tags::validate::token_number_text(v->number) + ")";
}

// Bools count as 1 and 0 in arithmetic. Comparisons run left to right, so 1<2<3 is 1<3. Equality
// allows a tiny gap, but 1e-9 is too much. A divisor of 1e-13 counts as zero, while 1e-12 does
// not.
TEST(FormulaEval, Table) {
  const Bindings bound{{"x", ExprValue::of_number(1.005)},  {"nan", ExprValue::of_number(kNaN)},
                       {"inf", ExprValue::of_number(kInf)}, {"t", ExprValue::of_bool(true)},
                       {"f", ExprValue::of_bool(false)},    {"a.b", ExprValue::of_number(4.0)}};
  // The decimals of round are rounded themselves and kept at 0 or more: 0.6 acts as 1 and -1 as 0.
  // 1.005 is stored slightly below its written value, so two decimals give 1.0. Clamp accepts its
  // bounds in either order. Min and max skip NaN, and max of nothing but NaN stays at negative
  // infinity. Both == and != are false for NaN.
  const struct {
    const char* formula;
    const char* value;
  } rows[] = {
      {"-2*3", "Number(-6.0)"},
      {"2--3", "Number(5.0)"},
      {"!0", "Bool(true)"},
      {"!2", "Bool(false)"},
      {"1<2<3", "Bool(true)"},
      {"3>2>1", "Bool(false)"},  // (3>2) is 1, 1>1 is false
      {"0.1+0.2==0.3", "Bool(true)"},
      {"0.1+0.2!=0.3", "Bool(false)"},
      {"1 == 1.000000001", "Bool(false)"},
      {"1/0.0000000000001", "error 除数为 0"},
      {"1/0.000000000001", "Number(1000000000000.0)"},
      {"true+true", "Number(2.0)"},
      {"t*3 - f", "Number(3.0)"},
      {"a.b / 8", "Number(0.5)"},
      // Both sides always run; only if skips the branch it does not take.
      {"1 || 1/0", "error 除数为 0"},
      {"0 && 1/0", "error 除数为 0"},
      {"missing || 1/0", "error 缺少依赖变量 'missing'"},
      {"if(1, 5, 1/0)", "Number(5.0)"},
      {"if(0, 1/0, t)", "Bool(true)"},
      {"if(0.0000000000001, 1, 2)", "Number(2.0)"},
      {"if(nan, 1, 2)", "Number(2.0)"},
      {"round(2.5)", "Number(3.0)"},
      {"round(-2.5)", "Number(-3.0)"},
      {"round(3.14159, 2)", "Number(3.14)"},
      {"round(1.005, 2)", "Number(1.0)"},
      {"round(x, 10)", "Number(1.005)"},
      {"round(x, 6)", "Number(1.005)"},
      {"round(2.5, -1)", "Number(3.0)"},
      {"round(2.45, true)", "Number(2.5)"},
      {"round(2.45, 0.6)", "Number(2.5)"},
      {"round(2.45, nan)", "Number(2.0)"},
      {"clamp(5, 10, 0)", "Number(5.0)"},
      {"clamp(20, 0, 10)", "Number(10.0)"},
      {"clamp(-1, 10, 0)", "Number(0.0)"},
      {"clamp(5, nan, 3)", "Number(3.0)"},
      {"clamp(5, nan, nan)", "Number(NaN)"},
      {"clamp(nan, 0, 1)", "Number(NaN)"},
      {"min(3, true)", "Number(1.0)"},
      {"max(t, f)", "Number(1.0)"},
      {"min(nan, 2, 1)", "Number(1.0)"},
      {"max(1, nan, 2)", "Number(2.0)"},
      {"max(nan, nan)", "Number(-inf)"},
      {"abs(-t)", "Number(1.0)"},
      {"inf - inf", "Number(NaN)"},
      {"1 / nan", "Number(NaN)"},
      {"nan == nan", "Bool(false)"},
      {"nan != nan", "Bool(false)"},
      {"nan < 1 || nan >= 1", "Bool(false)"},
      {"y + 1", "error 缺少依赖变量 'y'"},
      {"max(1, 2, x / 0)", "error 除数为 0"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome(row.formula, bound), row.value) << row.formula;
  EXPECT_EQ(outcome("x", {}), "error 缺少依赖变量 'x'");
}

// Evaluation doesn't rely on the parser's checks: an unknown function, or a known one with no
// arguments, ends in the same error and not in a read of a missing argument.
TEST(FormulaEval, CallTheParserWouldRefuse) {
  std::vector<Expr> args;
  args.push_back(Expr::number(1));
  EXPECT_EQ(eval(Expr::call("sqrt", std::move(args)), {}).error().message(), "不支持的函数 sqrt");
  EXPECT_EQ(eval(Expr::call("max", {}), {}).error().message(), "不支持的函数 max");
}

// A call node made without Expr::call carries no resolved function and is
// resolved by its name.
TEST(FormulaEval, CallBuiltWithoutTheFactory) {
  std::vector<Expr> args;
  args.push_back(Expr::number(-2));
  // Filling in just the name and the arguments leaves the function unresolved, so the evaluation
  // has to look up "abs" itself. An unknown name must still give the usual error on this path.
  const auto v = eval(Expr{Expr::Call{.name = "abs", .args = std::move(args)}}, {});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, ExprValue::of_number(2.0));
  EXPECT_EQ(eval(Expr{Expr::Call{.name = "sqrt", .args = {}}}, {}).error().message(), "不支持的函数 sqrt");
}

}  // namespace
