/*
 * Checks the formula parser and its tokenizer through text: a formula is parsed, the resulting
 * tree or error is rendered as a string, and that string is compared with a literal. shape() walks
 * the tree recursively, and parse_outcome() puts its result or the error message behind a prefix,
 * so one table row can state a whole expectation. Further tests cover the nesting limit, the
 * spelling and byte spans of tokens, and the identifiers gathered from a tree. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tags/expr/idents.hpp"
#include "tags/expr/parser.hpp"
#include "tags/validate/token_text.hpp"

namespace {

using quarn_tags::expr::BinaryOp;
using quarn_tags::expr::Expr;
using quarn_tags::expr::ExprToken;
using quarn_tags::expr::IdentSet;
using quarn_tags::expr::parse_expr;
using quarn_tags::expr::TokenKind;
using quarn_tags::expr::UnaryOp;
using quarn_tags::validate::token_number_text;
using quarn_tags::validate::token_text;
using quarn_tags::validate::wrapped_token_text;

// The tree as an s-expression, so the tests can state shapes in one line.
std::string shape(const Expr& e) {
  // Indexed by the numeric value of BinaryOp, so the order has to follow its enumerators; an
  // operator added or moved there without a change here would print the wrong sign or read past
  // the end.
  static constexpr const char* kBinary[] = {
      "+", "-", "*", "/", "<", "<=", ">", ">=", "==", "!=", "&&", "||"};
  struct Visit {
    // Uses the same number spelling as the token texts, so the literal 1 appears in a tree as 1.0.
    std::string operator()(const Expr::Number& n) const { return token_number_text(n.value); }
    std::string operator()(const Expr::Bool& n) const { return n.value ? "true" : "false"; }
    std::string operator()(const Expr::Ident& n) const { return n.name; }
    std::string operator()(const Expr::Unary& n) const {
      return std::string("(") + (n.op == UnaryOp::Neg ? "neg " : "not ") + shape(*n.operand) + ")";
    }
    std::string operator()(const Expr::Binary& n) const {
      return "(" + std::string(kBinary[static_cast<int>(n.op)]) + " " + shape(*n.left) + " " +
             shape(*n.right) + ")";
    }
    // The "()" after the name tells a call from a reference: max(a, b) prints as (max() a b), a
    // bare max as max.
    std::string operator()(const Expr::Call& n) const {
      std::string s = "(" + n.name + "()";
      for (const Expr& a : n.args) s += " " + shape(a);
      return s + ")";
    }
  };
  // The visitor needs an overload for each node alternative; a node type added without one stops
  // the build here.
  return std::visit(Visit{}, e.node);
}

// Turning failure into text as well means an unexpected parse error shows up in the comparison as
// its message, and the empty result is never dereferenced.
std::string parse_outcome(std::string_view formula) {
  auto e = parse_expr(formula);
  return e ? "ok " + shape(*e) : "error " + e.error().message();
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Operators of equal rank group to the left, comparisons included, so 1 < 2 < 3 compares a
// comparison with 3. "True" has to be an identifier: a Bool node would print in lower case.
TEST(FormulaParse, TreesFollowPrecedenceAndAssociativity) {
  const struct {
    std::string formula;
    const char* tree;
  } rows[] = {
      {"1 + 2 * 3", "(+ 1.0 (* 2.0 3.0))"},
      {"1 - 2 - 3", "(- (- 1.0 2.0) 3.0)"},
      {"-a * b", "(* (neg a) b)"},
      {"2 - -3", "(- 2.0 (neg 3.0))"},
      {"!!x", "(not (not x))"},
      {"1 < 2 < 3", "(< (< 1.0 2.0) 3.0)"},
      {"a || b && c == d", "(|| a (&& b (== c d)))"},
      {"a != b >= c", "(!= a (>= b c))"},
      {"(1 + 2) * 3", "(* (+ 1.0 2.0) 3.0)"},
      {"max (a, b.c, 3) / 2", "(/ (max() a b.c 3.0) 2.0)"},
      {"if(x > 1, true, false)", "(if() (> x 1.0) true false)"},
      // A function name without "(" is an ordinary reference.
      {"abs + max", "(+ abs max)"},
      {"True", "True"},
      {"5.", "5.0"},
      // Underflow reads as zero; it is not "too large".
      {"0." + repeat("0", 400) + "1", "0.0"},
      {"\t\n 1 \r\n", "1.0"},
      {"\xE3\x80\x80"
       "1"
       "\xC2\xA0",
       "1.0"},  // U+3000 and U+00A0 are trimmed
  };
  for (const auto& row : rows) EXPECT_EQ(parse_outcome(row.formula), std::string("ok ") + row.tree);
}

// Columns count from 1 in the trimmed formula: the two blanks before 温度 are not counted, so its
// first character is column 1. A vertical tab is not a blank and is refused like other foreign
// characters.
TEST(FormulaParse, ErrorMessages) {
  // Takes the 1024-byte formula to 1044 bytes; that row still parses, so the length limit applies
  // after trimming.
  const std::string pad = repeat(" ", 10);
  // 511 times two bytes plus the two of "10" lands exactly on the limit; the row that appends one
  // more 0 is the first to exceed it.
  const std::string sum_1024 = repeat("1+", 511) + "10";  // 1024 bytes
  const struct {
    std::string formula;
    std::string message;
  } rows[] = {
      {"", "表达式不能为空"},
      {" \t\n\xE3\x80\x80", "表达式不能为空"},
      {pad + sum_1024 + pad, ""},
      {pad + sum_1024 + "0" + pad, "公式太长（超过 1024 字节）"},
      {"1 +", "表达式语法错误，意外符号：None"},
      {"1 + * 2", "表达式语法错误，意外符号：Some(Star)"},
      {")", "表达式语法错误，意外符号：Some(RParen)"},
      {"max(1,)", "表达式语法错误，意外符号：Some(RParen)"},
      {",", "表达式语法错误，意外符号：Some(Comma)"},
      {"1 2", "表达式末尾存在多余符号：Number(2.0)"},
      {"2e3", "表达式末尾存在多余符号：Ident(\"e3\")"},
      {"(1))", "表达式末尾存在多余符号：RParen"},
      {"x true", "表达式末尾存在多余符号：Bool(true)"},
      {"(1", "括号表达式缺少右括号 ')'"},
      {"(1 2)", "括号表达式缺少右括号 ')'"},
      {"max(1 2)", "函数 max(...) 缺少右括号 ')'"},
      {"max(1, 2", "函数 max(...) 缺少右括号 ')'"},
      {"a =b", "第 3 列出现不支持的字符 '='"},
      {"a &b", "第 3 列出现不支持的字符 '&'"},
      {"a |b", "第 3 列出现不支持的字符 '|'"},
      {"1.2.3", "第 4 列出现不支持的字符 '.'"},
      {".5", "第 1 列出现不支持的字符 '.'"},
      {"  温度+1", "第 1 列出现不支持的字符 '温'"},
      {"1 +\v2", "第 4 列出现不支持的字符 '\v'"},
      {"a % b", "第 3 列出现不支持的字符 '%'"},
      {repeat("9", 310), "第 1 列数字太大：" + repeat("9", 310)},
      {"1 + " + repeat("9", 309) + ".5", "第 5 列数字太大：" + repeat("9", 309) + ".5"},
      {"foo(1)", "不支持的函数 'foo'（仅允许 abs/min/max/round/clamp/if）"},
      {"ABS(1)", "不支持的函数 'ABS'（仅允许 abs/min/max/round/clamp/if）"},
      {"max(1)", "内置函数 max 的参数数量 1 不正确"},
      {"abs()", "内置函数 abs 的参数数量 0 不正确"},
      {"abs(1, 2)", "内置函数 abs 的参数数量 2 不正确"},
      {"round(1, 2, 3)", "内置函数 round 的参数数量 3 不正确"},
      {"clamp(1, 2)", "内置函数 clamp 的参数数量 2 不正确"},
      {"if(1, 2)", "内置函数 if 的参数数量 2 不正确"},
  };
  for (const auto& row : rows) {
    auto e = parse_expr(row.formula);
    // An empty message marks a row that must parse. The streamed e.error() is evaluated only if
    // the check fails, which is when an error exists.
    if (row.message.empty()) {
      EXPECT_TRUE(e.has_value()) << row.formula.substr(0, 40) << ": " << e.error().message();
    } else {
      // Has to be an ASSERT, because the next checks read error(), which is not valid on a result
      // that holds a value.
      ASSERT_FALSE(e.has_value()) << row.formula.substr(0, 40);
      EXPECT_EQ(e.error().message(), row.message) << row.formula.substr(0, 40);
      EXPECT_EQ(e.error().kind(), quarn_core::ErrorKind::invalid_input);
    }
  }
}

TEST(FormulaParse, NestingDepthAndLongChains) {
  const struct {
    std::string open;
    std::string close;
  } kinds[] = {{"(", ")"}, {"-", ""}, {"!", ""}, {"abs(", ")"}};
  // Each opener counts as one level, a call included: its parenthesis does not add a second one.
  for (const auto& k : kinds) {
    EXPECT_TRUE(parse_expr(repeat(k.open, 64) + "1" + repeat(k.close, 64)).has_value()) << k.open;
    auto deep = parse_expr(repeat(k.open, 65) + "1" + repeat(k.close, 65));
    ASSERT_FALSE(deep.has_value()) << k.open;
    EXPECT_EQ(deep.error().message(), "公式嵌套超过 64 层") << k.open;
  }
  // Levels close again: 64 groups side by side are not 128 deep.
  EXPECT_TRUE(parse_expr(repeat("(", 64) + "1" + repeat(")", 64) + "+" + repeat("(", 64) + "1" +
                         repeat(")", 64))
                  .has_value());
  // Binary operators add no depth.
  auto sum = parse_expr(repeat("x+", 299) + "x");
  // 300 operands make 599 bytes, well inside the length limit, and a tree 299 operators deep on
  // its left side.
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(shape(*sum).substr(0, 10), "(+ (+ (+ (");
}

TEST(FormulaTokens, TextForms) {
  const struct {
    double v;
    const char* text;
  } numbers[] = {
      {2.0, "2.0"},
      {3.0, "3.0"},
      {0.25, "0.25"},
      {0.0, "0.0"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {2.5e-5, "2.5e-5"},
      {1e-4, "0.0001"},
      {1234.5, "1234.5"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.2345e20, "1.2345e20"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {0.1, "0.1"},
  };
  // Plain decimals end at 1e16 and below 1e-4: 0.0001 is written out, while 2.5e-5 takes an
  // exponent. Whole numbers in plain form keep a ".0".
  for (const auto& row : numbers) EXPECT_EQ(token_number_text(row.v), row.text) << row.text;

  ExprToken ident;
  ident.kind = TokenKind::Ident;
  ident.ident = "a.b_1";
  EXPECT_EQ(token_text(ident), "Ident(\"a.b_1\")");
  ExprToken truth;
  // The truth value is left at its default, which prints as false.
  truth.kind = TokenKind::Bool;
  EXPECT_EQ(token_text(truth), "Bool(false)");
  ExprToken orr;
  orr.kind = TokenKind::OrOr;
  // The pointer form is the one seen in syntax errors, where None means that the formula ended too
  // early.
  EXPECT_EQ(wrapped_token_text(&orr), "Some(OrOr)");
  EXPECT_EQ(wrapped_token_text(nullptr), "None");
}

TEST(FormulaTokens, SpansAndKinds) {
  // The leading blank puts the first token at offset 1, so spans refer to the text as given, with
  // the end exclusive. Two-character operators are taken whole: "<=" is one token at 2-4, while
  // the "!" before c stands alone.
  auto ts = quarn_tags::expr::tokenize(" a<=b&&!c||d!=1.5,(e>=f)==g");
  ASSERT_TRUE(ts.has_value());
  std::string kinds;
  for (const ExprToken& t : *ts)
    kinds += token_text(t) + "@" + std::to_string(t.start) + "-" + std::to_string(t.end) + " ";
  EXPECT_EQ(kinds,
            "Ident(\"a\")@1-2 Le@2-4 Ident(\"b\")@4-5 AndAnd@5-7 Bang@7-8 Ident(\"c\")@8-9 "
            "OrOr@9-11 Ident(\"d\")@11-12 NotEq@12-14 Number(1.5)@14-17 Comma@17-18 "
            "LParen@18-19 Ident(\"e\")@19-20 Ge@20-22 Ident(\"f\")@22-23 RParen@23-24 "
            "EqEq@24-26 Ident(\"g\")@26-27 ");
}

TEST(FormulaIdents, CollectSkipsFunctionNamesAndKeepsByteOrder) {
  auto e = parse_expr("max(b, a.x) + round(B, 2) - if(a, _z, b) * abs");
  ASSERT_TRUE(e.has_value());
  // Starting with a name already in the set shows that collecting adds to it.
  IdentSet names{"Zz"};
  quarn_tags::expr::collect_idents(*e, names);
  // max, round and if occur only as calls and are left out; abs has no parenthesis here and counts
  // as a reference. In byte order capitals come before the underscore, and that before small
  // letters.
  EXPECT_EQ(names, (IdentSet{"B", "Zz", "_z", "a", "a.x", "abs", "b"}));
}

}  // namespace
