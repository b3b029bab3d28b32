/*
 * Checks calculated tags from formula text to live record: validation messages, evaluation over a
 * map of latest values, renaming inside a formula, and a prepared program that evaluates over
 * numbered cells. An evaluation takes the tag table and the latest values, works out calculated
 * tags after the tags they read, and writes its results back into the same values. Tests therefore
 * copy the inputs first when they need them again. The evaluation by name is pinned with literal
 * results, and then serves as the reference for kept formulas and for the numbered program.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/tag_table/live_value.hpp"
#include "core/tag_table/tag_def.hpp"
#include "tags/expr/calc_tags.hpp"
#include "tags/expr/idents.hpp"

namespace {

using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using quarn_core::tag_table::DataType;
using quarn_core::tag_table::LiveValue;
using quarn_core::tag_table::LiveValues;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;
using quarn_tags::expr::evaluate_all_calc_tags;
using quarn_tags::expr::rename_ident_in_expr;
using quarn_tags::expr::validate_calc_tags;

using Messages = std::vector<std::string>;

// Builds a calculated tag. The scale, offset and decimals keep their defaults, so a row that tests
// one of them sets it afterwards.
TagDef calc(std::string name, std::string expression, DataType type = DataType::float_) {
  TagDef t;
  t.name = std::move(name);
  t.kind = TagKind::calc;
  t.data_type = type;
  t.expression = std::move(expression);
  return t;
}

// Leaves the kind at its default, which neither the check nor the evaluation treats as calculated.
TagDef io(std::string name, DataType type = DataType::float_) {
  TagDef t;
  t.name = std::move(name);
  t.data_type = type;
  return t;
}

// The time and the source differ from the "08:00:00" and "calc" that an evaluation writes, so a
// comparison of whole records shows whether a record was rewritten or left alone.
LiveValue good(std::string name, PointValue v) {
  return {std::move(name), std::move(v), PointQuality::good, "07:00:00", "sim"};
}

// Messages for single tags come first, in table order, and cycles follow at the end. In the row
// with B, A and Z, the messages of A and Z therefore precede the cycle, although B opens the
// table.
TEST(CalcTagCheck, MessagesInTheirFixedOrder) {
  // Within one tag the data type is reported before the formula, and one does not hide the other.
  // A name used twice in a formula, such as Txt, is reported once. A cycle is written from the
  // member reached first, so A reading B, B reading C and C reading B gives "B → C → B" without A.
  // A tag that reads an unparsable one gets no message of its own.
  const struct {
    const char* what;
    std::vector<TagDef> tags;
    Messages messages;
  } rows[] = {
      {"an empty table", {}, {}},
      {"no calculated tags", {io("A"), io("B")}, {}},
      {"a sound table", {io("A"), calc("C", "A * 2"), calc("D", "C + A")}, {}},
      {"a string calc tag with a valid formula",
       {io("A"), calc("S", "A", DataType::string)},
       {"计算点 'S' 的数据类型不能为 string（仅支持 float/int/bool）"}},
      {"a string calc tag with a bad formula",
       {calc("S", "1 +", DataType::string)},
       {"计算点 'S' 的数据类型不能为 string（仅支持 float/int/bool）",
        "计算点 'S' 公式解析失败：表达式语法错误，意外符号：None"}},
      {"a self-reference has no cycle message",
       {calc("C", "C + 1")},
       {"计算点 'C' 存在自循环引用"}},
      {"missing and string references in byte order of the names",
       {io("Txt", DataType::string), calc("C", "Zed + Txt + Abc + max(Txt, 1)")},
       {"计算点 'C' 引用了不存在的变量 'Abc'",
        "计算点 'C' 引用的变量 'Txt' 类型为 string，无法参与公式运算",
        "计算点 'C' 引用了不存在的变量 'Zed'"}},
      {"a two-tag cycle comes once, after every per-tag message",
       {calc("B", "A"), calc("A", "B + missing"), calc("Z", "(1")},
       {"计算点 'A' 引用了不存在的变量 'missing'",
        "计算点 'Z' 公式解析失败：括号表达式缺少右括号 ')'", "计算点存在循环引用：B → A → B"}},
      {"two cycles sharing a tag",
       {calc("A", "B + C"), calc("B", "A"), calc("C", "A")},
       {"计算点存在循环引用：A → B → A", "计算点存在循环引用：A → C → A"}},
      {"a cycle met below its entry",
       {calc("A", "B"), calc("B", "C"), calc("C", "B")},
       {"计算点存在循环引用：B → C → B"}},
      {"a reference to an unparsable calc tag",
       {calc("A", "B * 2"), calc("B", "1 2")},
       {"计算点 'B' 公式解析失败：表达式末尾存在多余符号：Number(2.0)"}},
      {"references to io tags never close a cycle",
       {io("A"), calc("C", "A"), calc("D", "C + A")},
       {}},
  };
  for (const auto& row : rows) EXPECT_EQ(validate_calc_tags(row.tags), row.messages) << row.what;
}

// When inputs are not usable the result has no value and takes the worst quality among them. A
// record marked good still counts as not_inited if it holds text, nothing or an infinity, since
// none of these can enter a formula.
TEST(CalcTagEvaluation, InputQualities) {
  // The mixed rows fix the ranking: bad is worse than not_exist, device_disconnect is worse than
  // bad, and not_inited is worse than uncertain. The rows with one faulty input keep the other
  // good, so the quality can come from one place only.
  const struct {
    const char* what;
    LiveValues inputs;
    PointQuality quality;
  } rows[] = {
      {"a missing input", {{"B", good("B", 1.0)}}, PointQuality::not_exist},
      {"a bad input",
       {{"A", {"A", 1.0, PointQuality::bad, "", ""}}, {"B", good("B", 1.0)}},
       PointQuality::bad},
      {"a text input", {{"A", good("A", "x")}, {"B", good("B", 1.0)}}, PointQuality::not_inited},
      {"a good input without value",
       {{"A", {"A", std::nullopt, PointQuality::good, "", ""}}, {"B", good("B", 1.0)}},
       PointQuality::not_inited},
      {"an infinite input",
       {{"A", good("A", std::numeric_limits<double>::infinity())}, {"B", good("B", 1.0)}},
       PointQuality::not_inited},
      {"missing and bad: bad is worse",
       {{"A", {"A", 1.0, PointQuality::bad, "", ""}}},
       PointQuality::bad},
      {"device_disconnect beats bad",
       {{"A", {"A", 1.0, PointQuality::bad, "", ""}},
        {"B", {"B", 1.0, PointQuality::device_disconnect, "", ""}}},
       PointQuality::device_disconnect},
      {"uncertain and text: not_inited is worse",
       {{"A", good("A", "x")}, {"B", {"B", 1.0, PointQuality::uncertain, "", ""}}},
       PointQuality::not_inited},
  };
  const std::vector<TagDef> tags{io("A"), io("B"), calc("C", "A + B")};
  for (const auto& row : rows) {
    // The evaluation adds C to the map it is given, so it works on a copy and the row stays as
    // listed.
    LiveValues latest = row.inputs;
    evaluate_all_calc_tags(tags, latest, "08:00:00");
    // A failed evaluation still writes a full record with the new time and source. The tag does
    // not keep an older value.
    const LiveValue want{"C", std::nullopt, row.quality, "08:00:00", "calc"};
    EXPECT_EQ(latest.at("C"), want) << row.what;
  }
}

// A numeric result is scaled, then offset: X is 3, so 3 * 2 + 1 = 7. A bool result skips both,
// which is why an offset of 5 leaves false as it is. A result that is not finite is dropped as
// not_format.
TEST(CalcTagEvaluation, ResultRules) {
  // Halves round away from zero, so 2.25 to one decimal gives 2.3 and -2.5 as int gives -3. A
  // value as small as 1e-13 counts as false. 3 * 1e308 passes the largest double and becomes
  // infinite; 1e300 is finite until the scale of 1e10 is applied, so the check has to come after
  // scaling. The NaN row subtracts one infinity from another.
  const struct {
    const char* what;
    TagDef tag;
    std::optional<PointValue> value;
    PointQuality quality = PointQuality::good;
  } rows[] = {
      {"scale and offset",
       [] {
         auto t = calc("C", "X");
         t.scale = 2;
         t.offset = 1;
         return t;
       }(),
       PointValue(7.0)},
      {"decimals",
       [] {
         auto t = calc("C", "2.25");
         t.decimals = 1;
         return t;
       }(),
       PointValue(2.3)},
      {"int rounds up", calc("C", "2.5", DataType::int_), PointValue(3.0)},
      {"int rounds away from zero", calc("C", "-2.5", DataType::int_), PointValue(-3.0)},
      {"bool of 0.5", calc("C", "0.5", DataType::bool_), PointValue(true)},
      {"bool of 1e-13", calc("C", "0.0000000000001", DataType::bool_), PointValue(false)},
      {"bool ignores scale",
       [] {
         auto t = calc("C", "0", DataType::bool_);
         t.offset = 5;
         return t;
       }(),
       PointValue(false)},
      {"a boolean result counts 1",
       [] {
         auto t = calc("C", "X > 1");
         t.scale = 10;
         return t;
       }(),
       PointValue(10.0)},
      {"overflow to infinity", calc("C", "X * 1" + std::string(308, '0')), std::nullopt,
       PointQuality::not_format},
      {"overflow by the scale",
       [] {
         auto t = calc("C", "1" + std::string(300, '0'));
         t.scale = 1e10;
         return t;
       }(),
       std::nullopt, PointQuality::not_format},
      {"division by zero", calc("C", "X / 0"), std::nullopt, PointQuality::not_format},
      {"an unparsable formula", calc("C", "X +"), std::nullopt, PointQuality::not_format},
      {"a NaN result",
       calc("C", "1" + std::string(308, '0') + " * 10 - 1" + std::string(308, '0') + " * 10"),
       std::nullopt, PointQuality::not_format},
  };
  // X is given again for each row, so no row sees a result left by the one before.
  for (const auto& row : rows) {
    LiveValues latest{{"X", good("X", 3.0)}};
    evaluate_all_calc_tags(std::vector<TagDef>{io("X"), row.tag}, latest, "08:00:00");
    const LiveValue want{"C", row.value, row.quality, "08:00:00", "calc"};
    EXPECT_EQ(latest.at("C"), want) << row.what;
  }
}

// With X = 1 the results must be B = 2, C = 4 and D = 5, which is possible only if B is worked out
// before C and C before D, against the order of the table.
TEST(CalcTagEvaluation, OrderCyclesAndSelfReference) {
  // Listed against their order of evaluation: each sees its input's fresh value.
  const std::vector<TagDef> tags{
      io("X"),        calc("D", "C + 1"), calc("C", "B * 2"), calc("B", "X + 1"), calc("P", "Q"),
      calc("Q", "P"), calc("R", "P + 1"), calc("S", "S + 1"), calc("U", "U")};
  // P has a good record although it is part of the cycle with Q. R, which reads P, must still not
  // be computed from that old value. S has an earlier result of 41 to build on, and U has none.
  LiveValues latest{{"X", good("X", 1.0)},
                    {"P", good("P", 5.0)},
                    {"S", {"S", 41.0, PointQuality::good, "06:00:00", "calc"}}};
  // The evaluation overwrites the map in place, so P's record has to be saved first to show that
  // it did not change.
  const LiveValues before = latest;
  evaluate_all_calc_tags(tags, latest, "08:00:00");
  EXPECT_EQ(latest.at("B"), (LiveValue{"B", 2.0, PointQuality::good, "08:00:00", "calc"}));
  EXPECT_EQ(latest.at("C"), (LiveValue{"C", 4.0, PointQuality::good, "08:00:00", "calc"}));
  EXPECT_EQ(latest.at("D"), (LiveValue{"D", 5.0, PointQuality::good, "08:00:00", "calc"}));
  // The cycle and what depends on it are left as they were.
  EXPECT_EQ(latest.at("P"), before.at("P"));
  // Q and R had no record before, so being left alone means that they are still absent and don't
  // appear with a bad quality.
  EXPECT_FALSE(latest.contains("Q"));
  EXPECT_FALSE(latest.contains("R"));
  // A self-reference reads its own previous record, or finds none.
  EXPECT_EQ(latest.at("S"), (LiveValue{"S", 42.0, PointQuality::good, "08:00:00", "calc"}));
  // A missing own record is treated like any other missing input: U is written, with no value and
  // not_exist.
  EXPECT_EQ(latest.at("U"),
            (LiveValue{"U", std::nullopt, PointQuality::not_exist, "08:00:00", "calc"}));
  // The seven are X, P and S from the start, and B, C, D and U added by the evaluation.
  EXPECT_EQ(latest.size(), 7u);
}

// A formula that can't be parsed gives its tag not_format, and the tag that reads it takes over
// that quality like that of any unusable input.
TEST(CalcTagEvaluation, UnparsableInputAndTablesWithoutCalcTags) {
  LiveValues latest{{"A", good("A", 1.0)}};
  evaluate_all_calc_tags(std::vector<TagDef>{calc("B", "A +"), calc("C", "B * 2")}, latest,
                         "08:00:00");
  EXPECT_EQ(latest.at("B"),
            (LiveValue{"B", std::nullopt, PointQuality::not_format, "08:00:00", "calc"}));
  EXPECT_EQ(latest.at("C"),
            (LiveValue{"C", std::nullopt, PointQuality::not_format, "08:00:00", "calc"}));

  // Z is not in the table at all. Records of unknown names must survive an evaluation, and so must
  // the whole map when the table is empty.
  const LiveValues before{{"A", good("A", 1.0)}, {"Z", good("Z", "t")}};
  LiveValues unchanged = before;
  evaluate_all_calc_tags(std::vector<TagDef>{io("A"), io("B")}, unchanged, "08:00:00");
  EXPECT_EQ(unchanged, before);
  evaluate_all_calc_tags({}, unchanged, "08:00:00");
  EXPECT_EQ(unchanged, before);
}

// 100,000 calculated tags, each naming the next, the last closing a cycle
// with the one before it: the check and the evaluation must not recurse.
TEST(CalcTagChain, DeepChainWithClosingCycle) {
  // At this depth a recursion with one stack frame for each tag could exhaust the stack, which
  // would end the test program instead of failing one check.
  constexpr int kTags = 100'000;
  std::vector<TagDef> tags;
  tags.reserve(kTags + 1);
  auto name = [](int i) { return "T" + std::to_string(i); };
  // Ti reads T(i+1), so the table is in the reverse of evaluation order: T0 comes first but can be
  // computed only last.
  for (int i = 0; i < kTags - 1; ++i) tags.push_back(calc(name(i), name(i + 1) + " + 1"));
  // The last tag, T99999, reads T99998, which already reads T99999. Those two form the cycle, and
  // the 99,998 tags before them merely lead into it.
  tags.push_back(calc(name(kTags - 1), name(kTags - 2) + " * 1"));
  const Messages messages = validate_calc_tags(tags);
  ASSERT_EQ(messages.size(), 1u);
  // The message must name the two members alone and not the long path from T0 that led to them.
  EXPECT_EQ(messages[0], "计算点存在循环引用：T99998 → T99999 → T99998");

  // Broken cycle: the tail reads an io tag, so the whole chain evaluates.
  tags.back().expression = "X";
  tags.push_back(io("X"));
  EXPECT_TRUE(validate_calc_tags(tags).empty());
  LiveValues latest{{"X", good("X", 0.0)}};
  evaluate_all_calc_tags(tags, latest, "08:00:00");
  // T99999 equals X, which is 0, and each of the 99,999 tags before it adds 1, so T0 ends at kTags
  // - 1. One skipped or stale link would change the sum.
  EXPECT_EQ(latest.at("T0").value, PointValue(double{kTags - 1}));

  // Closed again: nothing on or before the cycle is written.
  tags.back() = calc("X", name(kTags - 1));
  // Head reads nothing, so it is not tied to the cycle and must be computed even though the rest
  // of the table is blocked.
  tags.push_back(calc("Head", "1"));
  LiveValues cyclic;
  evaluate_all_calc_tags(tags, cyclic, "08:00:00");
  EXPECT_EQ(cyclic.size(), 1u);
  EXPECT_TRUE(cyclic.contains("Head"));
}

// A chain that ends in a cycle: every tag before the cycle is written, the
// cycle's tags are not.
TEST(CalcTagChain, EvaluatesEverythingOutsideTheCycle) {
  constexpr int kTags = 100'000;
  std::vector<TagDef> tags;
  tags.reserve(kTags + 2);
  auto name = [](int i) { return "T" + std::to_string(i); };
  // T0 is the root; Ti reads T(i-1); the cycle hangs off the end.
  tags.push_back(calc(name(0), "7"));
  // Here the chain runs the other way: dependencies are listed before their readers, and the cycle
  // depends on the chain instead of the chain on the cycle.
  for (int i = 1; i < kTags; ++i) tags.push_back(calc(name(i), name(i - 1) + " + 1"));
  // Y1 reads the end of the chain as well as Y2. Having one input ready must not be enough to
  // release it while the other is still open.
  tags.push_back(calc("Y1", name(kTags - 1) + " + Y2"));
  tags.push_back(calc("Y2", "Y1"));
  const Messages messages = validate_calc_tags(tags);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "计算点存在循环引用：Y1 → Y2 → Y1");
  LiveValues latest;
  evaluate_all_calc_tags(tags, latest, "08:00:00");
  // The count equals the number of T tags, so Y1 and Y2 are both missing from the result.
  EXPECT_EQ(latest.size(), std::size_t{kTags});
  // T0 is 7 and 99,999 tags each add 1, which gives 100,006 at the end of the chain.
  EXPECT_EQ(latest.at(name(kTags - 1)).value, PointValue(double{7 + kTags - 1}));
  EXPECT_FALSE(latest.contains("Y1"));
}

// The rename works on tokens and copies the rest, blanks and line ends included. A dotted name is
// one token, so renaming "a" leaves "a.b" alone, and case matters.
TEST(FormulaRename, OnlyExactIdentifierTokens) {
  // A name followed by an opening bracket is a function, even with a blank between them, so in
  // "abs(abs)" just the inner one changes. The word true is a literal and can't be renamed.
  const struct {
    std::string text;
    const char* from;
    const char* to;
    std::string out;
  } rows[] = {
      {"a + ab + a.b", "a", "x", "x + ab + a.b"},
      {"abs(abs)", "abs", "x", "abs(x)"},
      {"abs (abs) + abs", "abs", "Tank.1", "abs (Tank.1) + Tank.1"},
      {"  a\n\t*  (a)\r\n", "a", "long_name", "  long_name\n\t*  (long_name)\r\n"},
      {"true || a_true", "true", "x", "true || a_true"},
      {"A + a", "a", "b", "A + b"},
      {"1 + 2", "a", "b", "1 + 2"},
      {"", "a", "b", ""},
      // Not parsed: an unbalanced formula is still renamed.
      {"(a +", "a", "b", "(b +"},
  };
  for (const auto& row : rows) {
    auto r = rename_ident_in_expr(row.text, row.from, row.to);
    ASSERT_TRUE(r.has_value()) << row.text << ": " << r.error().message();
    EXPECT_EQ(*r, row.out) << row.text;
  }
  // Columns count from the untrimmed start.
  const auto refused = rename_ident_in_expr("  a # 1", "a", "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "第 5 列出现不支持的字符 '#'");
  EXPECT_EQ(refused.error().kind(), quarn_core::ErrorKind::invalid_input);
}

}  // namespace

// Kept formulas must give what parsing for each call gives, also after the
// table is edited, and a formula text is parsed once.
TEST(CalcTagEvaluation, KeptFormulasMatchFreshParses) {
  // One store serves all three tables. Were it made anew inside the loop, a formula kept from an
  // earlier table could never be used wrongly, and the test would show nothing.
  quarn_tags::expr::ParsedFormulas kept;
  // Only B's formula changes. With X = 3, C must go from 8 to 60 and then to not_format, although
  // its own text "B * 2" stays the same. Keeping a formula must therefore not keep its result.
  const std::vector<std::vector<TagDef>> tables{
      {io("X"), calc("B", "X + 1"), calc("C", "B * 2")},
      {io("X"), calc("B", "X * 10"), calc("C", "B * 2")},
      {io("X"), calc("B", "X +"), calc("C", "B * 2")}};
  for (const auto& tags : tables) {
    LiveValues fresh{{"X", good("X", 3.0)}};
    LiveValues reused = fresh;
    evaluate_all_calc_tags(tags, fresh, "08:00:00");
    evaluate_all_calc_tags(tags, reused, "08:00:00", &kept);
    EXPECT_EQ(reused, fresh) << tags[1].expression;
  }
  EXPECT_EQ(kept.get("B * 2"), kept.get("B * 2"));
}

// The program made once per table gives, over cells by number, what the
// evaluation by name gives over the same values: the order of chains, the
// cycles that keep their records, a name held twice, formulas that do not
// parse, missing and self references.
TEST(CalcProgram, EvaluatesAsTheTableEvaluationDoes) {
  const struct {
    const char* what;
    std::vector<TagDef> tags;
    LiveValues inputs;
  } rows[] = {
      {"a chain listed backwards",
       {calc("D", "C + 1"), calc("C", "B * 2"), calc("B", "A - 1"), io("A")},
       {{"A", good("A", 3.0)}}},
      {"a cycle keeps its records, its dependant too",
       {io("A"), calc("X", "Y + A"), calc("Y", "X - 1"), calc("Z", "X * 2"), calc("W", "A")},
       {{"A", good("A", 1.0)}, {"X", good("X", 7.0)}}},
      {"a name held by two calculated tags: the last one releases",
       {io("A"), calc("C", "A + 1"), calc("D", "C * 10"), calc("C", "A + 2")},
       {{"A", good("A", 1.0)}}},
      {"a formula that does not parse, a missing name, a self reference",
       {io("A"), calc("P", "A +"), calc("M", "NOPE + A"), calc("S", "S + A")},
       {{"A", good("A", 2.0)}, {"S", good("S", 5.0)}}},
      {"a bad input spreads, a bool input counts",
       {io("A"), io("B", DataType::bool_), calc("C", "A + 1"), calc("D", "if(B, C, 0)")},
       {{"A", {"A", 1.0, PointQuality::bad, "", ""}}, {"B", good("B", true)}}},
      {"no calculated tags", {io("A")}, {{"A", good("A", 1.0)}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The expected values are computed, not written out, so this test proves that the two ways
    // agree. The literal results are pinned by the tests above.
    LiveValues want = row.inputs;
    evaluate_all_calc_tags(row.tags, want, "08:00:00");

    const quarn_tags::expr::CalcProgram program(row.tags);
    // The cells are indexed by the program's numbers, so there must be one for each entry of
    // names(). An empty cell stands for a name without a record.
    std::vector<std::optional<LiveValue>> cells(program.names().size());
    for (std::size_t n = 0; n < cells.size(); ++n)
      if (const auto it = row.inputs.find(program.names()[n]); it != row.inputs.end())
        cells[n] = it->second;
    quarn_tags::expr::Bindings bindings;
    program.evaluate(cells, "08:00:00", bindings);

    // Starting from the inputs keeps records of names that the program may not number, as the
    // evaluation by name keeps them in its map. Filled cells then replace or add records, and
    // empty cells add nothing.
    LiveValues got = row.inputs;
    for (std::size_t n = 0; n < cells.size(); ++n)
      if (cells[n]) got.insert_or_assign(program.names()[n], *cells[n]);
    EXPECT_EQ(got, want);
    // The calculated names, each once, in name order.
    std::vector<std::string> calc_names;
    for (const std::uint32_t n : program.calc_numbers()) calc_names.push_back(program.names()[n]);
    std::vector<std::string> expected;
    for (const TagDef& t : row.tags)
      if (t.kind == TagKind::calc) expected.push_back(t.name);
    // Sorting has to come first, because std::unique removes only neighbouring duplicates. The
    // table with two tags named C must give that name once.
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(calc_names, expected);
    EXPECT_EQ(program.empty(), expected.empty());
  }
}

// The scratch bindings outlive an evaluation, as the runtime keeps them
// between passes: a value bound for a name by an earlier evaluation must
// never stand in for that name once its cell no longer gives a number.
TEST(CalcProgram, KeptBindingsNeverStandInForAnInput) {
  const std::vector<TagDef> tags = {io("A"), calc("C", "A + 1"), calc("D", "A * 2")};
  const struct {
    const char* what;
    std::optional<LiveValue> a;  // the second evaluation's input
  } rows[] = {
      {"the input gone", std::nullopt},
      {"the input bad", LiveValue{"A", 5.0, PointQuality::bad, "", ""}},
      {"the input a text", good("A", std::string("开"))},
      {"the input without a value", LiveValue{"A", std::nullopt, PointQuality::good, "", ""}},
      {"the input changed", good("A", 7.0)},
  };
  // The program is built once and used for every row, so it can't carry values from one evaluation
  // to the next. What could carry over is in the bindings and the cells.
  const quarn_tags::expr::CalcProgram program(tags);
  const auto a = program.number_of("A");
  ASSERT_TRUE(a);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The bindings live across the two evaluations of a row but not across rows, so a stale value
    // can only be the 3 bound just below.
    quarn_tags::expr::Bindings bindings;
    std::vector<std::optional<LiveValue>> cells(program.names().size());
    // The first evaluation reads A as 3 and gives C = 4 and D = 6. Seeing these again after the
    // second evaluation would mean that the old binding was used.
    cells[*a] = good("A", 3.0);
    program.evaluate(cells, "08:00:00", bindings);

    // Fresh cells remove the results of the first evaluation, so the bindings are the only thing
    // the two have in common.
    std::vector<std::optional<LiveValue>> again(program.names().size());
    again[*a] = row.a;
    // The later time marks the records as written by this evaluation. With A changed to 7 they
    // must be C = 8 and D = 14.
    program.evaluate(again, "08:00:01", bindings);

    LiveValues want;
    // A missing input must be absent from the map and not present as an empty record, since these
    // give different qualities: not_exist against not_inited.
    if (row.a) want.emplace("A", *row.a);
    evaluate_all_calc_tags(tags, want, "08:00:01");
    for (const char* name : {"C", "D"}) {
      const auto n = program.number_of(name);
      // Both the number and the cell must be there before they are dereferenced below. A tag with
      // an unusable input still has its record written.
      ASSERT_TRUE(n && again[*n]) << name;
      EXPECT_EQ(*again[*n], want.at(name)) << name;
    }
  }
}
