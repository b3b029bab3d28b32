// Reading imported sheets into a tag table: header matching, the cell
// readers, update and replace merges, the replace guard and the formula check.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/alarm/rule.hpp"
#include "core/screen/screen.hpp"
#include "core/tag_table/tag_def.hpp"
#include "support/project_dir.hpp"
#include "tags/table_io/export.hpp"
#include "tags/table_io/parse_rows.hpp"

namespace {

namespace qs = quarn_core::screen;
using halvane_test::rule_on;
using halvane_test::ScreenBuilder;
using quarn_core::alarm::AlarmRule;
using quarn_core::tag_table::CollectPolicy;
using quarn_core::tag_table::DataType;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;
using quarn_tags::table_io::column_of;
using quarn_tags::table_io::Field;
using quarn_tags::table_io::ImportOutcome;
using quarn_tags::table_io::ImportRowError;
using quarn_tags::table_io::ImportSheet;
using quarn_tags::table_io::parse_rows;
using quarn_tags::table_io::row_cells;
using quarn_tags::table_io::TagImportMode;

using Rows = std::vector<std::vector<std::string>>;
using Problems = std::vector<ImportRowError>;
using Result = std::expected<ImportOutcome, Problems>;

// The number is the sheet row of the first entry in rows, so in a CSV file the header is row 1 and
// the first data row is row 2.
ImportSheet csv(Rows rows) { return {"CSV", 1, std::move(rows)}; }

// The current project that an import is merged into and checked against. System tags are kept
// apart from the ordinary ones because formulas may name them although they are not part of the
// table.
struct Project {
  std::vector<TagDef> tags;
  std::vector<qs::Screen> screens;
  std::vector<AlarmRule> rules;
  std::vector<TagDef> system;
};

// Without a project the current table is empty, so the outcome depends on the sheets alone.
Result import(std::vector<ImportSheet> sheets, TagImportMode mode = TagImportMode::update,
              const Project& p = {}) {
  const quarn_core::project::ProjectView view{
      .tags = p.tags, .screens = p.screens, .rules = p.rules, .system_tags = p.system};
  return parse_rows(std::move(sheets), mode, view);
}

// Builds current tags as well as expected ones; a field that the edit does not mention is thereby
// expected to have its default.
TagDef tag_def(std::string name, const std::function<void(TagDef&)>& edit = {}) {
  TagDef t;
  t.name = std::move(name);
  if (edit) edit(t);
  return t;
}

// The lambda may capture by reference and move from the expression because tag_def() runs it once,
// before this function returns.
TagDef calc_def(std::string name, std::string expression) {
  return tag_def(std::move(name), [&](TagDef& t) {
    t.kind = TagKind::calc;
    t.expression = std::move(expression);
  });
}

std::vector<std::string> names(const std::vector<TagDef>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t.name);
  return out;
}

// Gives an empty string for a successful result, so it can be streamed into any check without
// asking first.
std::string problems_text(const Result& r) {
  std::string out;
  if (!r) {
    for (const auto& e : r.error())
      out += e.sheet + "|" + std::to_string(e.row) + "|" + e.field + "|" + e.message + "\n";
  }
  return out;
}

TEST(TagImportHeader, MinimalSheetTakesTheDefaults) {
  const auto r = import({csv({{"变量名", "描述"}, {"P1", "一号泵"}})});
  ASSERT_TRUE(r.has_value()) << problems_text(r);
  // Compares whole tags, so a field changed without a column for it would show up as well.
  EXPECT_EQ(r->tags, std::vector{tag_def("P1", [](TagDef& t) { t.desc = "一号泵"; })});
  EXPECT_EQ(r->added, 1u);
  EXPECT_EQ(r->updated, 0u);
  EXPECT_EQ(r->removed, 0u);
  EXPECT_EQ(r->total, 1u);
  EXPECT_EQ(r->mode, TagImportMode::update);
}

TEST(TagImportHeader, FoldingSynonymsAndLeftmostColumn) {
  // Matched after trimming and A-Z folding; near misses are ignored with their data.
  const auto r = import({csv({
      {" NAME ", "Data_Type", "采集周期MS", "data type", "采集周期(ms)", "名称", "说明", "描述"},
      {"P1", "int", "500", "bad", "bad", "bad", "left", "right"},
  })});
  ASSERT_TRUE(r.has_value()) << problems_text(r);
  // Checked first because the lines below index element 0. Four headings match: NAME, Data_Type,
  // 采集周期MS and 说明. The three "bad" cells stand under near misses; had one of those been matched,
  // its cell would have been refused or used as the name. 描述 matches too, but loses to 说明 on its
  // left.
  ASSERT_EQ(r->tags.size(), 1u);
  EXPECT_EQ(r->tags[0].name, "P1");
  EXPECT_EQ(r->tags[0].data_type, DataType::int_);
  EXPECT_EQ(r->tags[0].poll_interval_ms, 500u);
  EXPECT_EQ(r->tags[0].desc, "left");
}

TEST(TagImportHeader, MissingNameColumn) {
  // The problem carries the row of the header: 3 for Sheet1, whose first row has that number, and
  // 1 for a CSV file.
  const std::string missing = "表头缺少必填列「变量名」(或 name)";
  // The next sheet is still read: its duplicate is reported after the header problem.
  const auto r = import(
      {{"Sheet1", 3, {{"名称", "描述"}, {"P1", "x"}}}, {"Sheet2", 1, {{"tag"}, {"P1"}, {"P1"}}}});
  // Sheet2 has its header in row 1 and P1 in rows 2 and 3, so the second one is reported. The P1
  // in Sheet1 does not count, since no name can be read from a sheet without a name column.
  EXPECT_EQ(r, Result(std::unexpected(
                   Problems{{"Sheet1", 3, "变量名", missing},
                            {"Sheet2", 3, "变量名", "变量名 'P1' 与 Sheet2 第 2 行重复"}})));

  // A CSV file whose first line is blank has a header without any column.
  EXPECT_EQ(import({csv({{""}, {"name"}, {"P1"}})}),
            Result(std::unexpected(Problems{{"CSV", 1, "变量名", missing}})));
}

TEST(TagImportHeader, BlankRowsArePassedOverAndKeepTheNumbering) {
  // Row 2 holds only blanks, U+3000 among them, and is skipped without a problem, yet it is
  // counted: the next row is reported as row 3. That row has a description, so it is not blank and
  // its empty name is refused.
  const auto r = import({csv({{"name", "desc"}, {" ", "\xE3\x80\x80"}, {"", "only a desc"}})});
  EXPECT_EQ(r, Result(std::unexpected(
                   Problems{{"CSV", 3, "校验",
                             "变量名 '' 无效：需以字母或下划线开头，仅含字母/数字/下划线/点（1-64 "
                             "字符且不能是保留字）"}})));

  const std::string nothing = "文件中没有读取到任何点位数据行";
  EXPECT_EQ(import({}), Result(std::unexpected(Problems{{"-", 1, "-", nothing}})));
  // A sheet without rows does not produce a missing-header problem; together with a sheet of blank
  // rows it gives the one general problem, placed at row 1 of "-".
  EXPECT_EQ(import({csv({}), csv({{"name"}, {" ", ""}})}),
            Result(std::unexpected(Problems{{"-", 1, "-", nothing}})));
}

// One cell under one column of a row named P1: either the text the tag then
// exports in that column, or the single problem of the row.
TEST(TagImportCells, WordsNumbersAndIntegers) {
  const std::string kind_msg = "（可选 io/internal/calc）";
  const std::string type_msg = "（可选 float/int/bool/string）";
  const std::string access_msg = "（可选 read_only/read_write）";
  // An accepted row fills exported and leaves the last two empty; a refused row does the reverse.
  // Word cells are quoted in messages after trimming and folding (" System " becomes 'system'),
  // numbers after trimming only ('NaN'). A number too small for a double reads as 0, while one too
  // large is refused. For decimals, 256 already fails as an integer, but 7 can be read and fails
  // later against the range 0 to 6, under the label 校验.
  const struct {
    Field field;
    std::string cell;
    std::string exported;  // when accepted
    std::string field_label = {};
    std::string message = {};  // when refused
  } rows[] = {
      {Field::kind, "", "io"},
      {Field::kind, "CALC", "calc"},
      {Field::kind, " 计算点 ", "calc"},
      {Field::kind, "表达式", "calc"},
      {Field::kind, "内部", "internal"},
      {Field::kind, " System ", "", "类别", "不支持的类别 'system'" + kind_msg},
      {Field::data_type, "Int32", "int"},
      {Field::data_type, "UINT16", "int"},
      {Field::data_type, "double", "float"},
      {Field::data_type, "int64", "", "数据类型", "不支持的数据类型 'int64'" + type_msg},
      {Field::access, "RW", "read_write"},
      {Field::access, "读写", "read_write"},
      {Field::access, "w", "", "读写模式", "不支持的读写模式 'w'" + access_msg},
      {Field::lo, "+3", "3"},
      {Field::lo, ".5", "0.5"},
      {Field::lo, "5.", "5"},
      {Field::lo, "1E-3", "0.001"},
      {Field::lo, " 12.5 ", "12.5"},
      {Field::lo, "1e-400", "0"},
      {Field::lo, "1,5", "", "下限", "'1,5' 不是有效数字"},
      {Field::lo, "12 .5", "", "下限", "'12 .5' 不是有效数字"},
      {Field::lo, " inf", "", "下限", "'inf' 不是有效数字"},
      {Field::lo, "NaN", "", "下限", "'NaN' 不是有效数字"},
      {Field::lo, "1e400", "", "下限", "'1e400' 不是有效数字"},
      {Field::lo, "0x10", "", "下限", "'0x10' 不是有效数字"},
      {Field::hi, "-", "", "上限", "'-' 不是有效数字"},
      {Field::sp, "1e", "", "设定值", "'1e' 不是有效数字"},
      {Field::scale, "", "1"},
      {Field::scale, "x", "", "缩放", "'x' 不是有效数字"},
      {Field::offset, "--1", "", "偏移", "'--1' 不是有效数字"},
      {Field::decimals, "+3", "3"},
      {Field::decimals, "3.0", "", "小数位", "'3.0' 不是有效整数"},
      {Field::decimals, "-1", "", "小数位", "'-1' 不是有效整数"},
      {Field::decimals, "256", "", "小数位", "'256' 不是有效整数"},
      {Field::decimals, "+", "", "小数位", "'+' 不是有效整数"},
      {Field::decimals, "7", "", "校验", "变量 'P1' 的小数位 decimals 需在 0..=6 之间"},
      {Field::poll_interval_ms, "", "1000"},
      {Field::poll_interval_ms, "+500", "500"},
      {Field::poll_interval_ms, "1e3", "", "采集周期ms", "'1e3' 不是有效毫秒整数"},
      {Field::poll_interval_ms, "18446744073709551616", "", "采集周期ms",
       "'18446744073709551616' 不是有效毫秒整数"},
  };
  for (const auto& row : rows) {
    // Taken from the column table, so the import is tried with the very headings that the export
    // writes.
    const std::string header(column_of(row.field).header);
    // The formula cell is always 1, which gives the rows that turn into calc tags an expression.
    // The other column is the one under test, and the data row is row 2.
    const auto r = import({csv({{"name", header, "公式"}, {"P1", row.cell, "1"}})});
    const std::string what = header + " '" + row.cell + "'";
    if (row.message.empty()) {
      ASSERT_TRUE(r.has_value()) << what << "\n" << problems_text(r);
      ASSERT_EQ(r->tags.size(), 1u);
      // The stored value is read back through the export texts, so "1E-3" has to return as 0.001
      // and "Int32" as int.
      EXPECT_EQ(row_cells(r->tags[0])[quarn_tags::table_io::column_index(row.field)], row.exported)
          << what;
    } else {
      EXPECT_EQ(r, Result(std::unexpected(Problems{{"CSV", 2, row.field_label, row.message}})))
          << what;
    }
  }
}

// Unreadable cells do not stop the rule check: the first data row reports three cells and then its
// name. P3 has a readable 9 that breaks only the range rule. Problems come in row order, and a
// single one is enough to withhold the accepted OK1 as well.
TEST(TagImportCells, EveryProblemOfEveryRowInOrder) {
  const auto r = import({csv({
      {"name", "kind", "lo", "decimals", "desc"},
      {"1bad", "bad", "x", "1.5", "four problems"},
      {"OK1", "", "", "", "accepted, yet nothing is imported"},
      {"P3", "io", "", "9", "one rule"},
  })});
  EXPECT_EQ(r, Result(std::unexpected(Problems{
                   {"CSV", 2, "类别", "不支持的类别 'bad'（可选 io/internal/calc）"},
                   {"CSV", 2, "下限", "'x' 不是有效数字"},
                   {"CSV", 2, "小数位", "'1.5' 不是有效整数"},
                   {"CSV", 2, "校验",
                    "变量名 '1bad' 无效：需以字母或下划线开头，仅含字母/数字/下划线/点（1-64 "
                    "字符且不能是保留字）"},
                   {"CSV", 4, "校验", "变量 'P3' 的小数位 decimals 需在 0..=6 之间"},
               })))
      << problems_text(r);
}

TEST(TagImportDuplicates, OnlyAcceptedRowsCount) {
  // The later row is the one reported, and the message points back to the first: header in row 1,
  // P1 in rows 2 and 5.
  EXPECT_EQ(
      import({csv({{"name"}, {"P1"}, {"P2"}, {"P3"}, {"P1"}})}),
      Result(std::unexpected(Problems{{"CSV", 5, "变量名", "变量名 'P1' 与 CSV 第 2 行重复"}})));

  // Row 2 refused for its own fault: row 5 is then the first P1 and accepted.
  EXPECT_EQ(import({csv({{"name", "小数位"}, {"P1", "x"}, {"P2", ""}, {"P3", ""}, {"P1", ""}})}),
            Result(std::unexpected(Problems{{"CSV", 2, "小数位", "'x' 不是有效整数"}})));

  // Names are compared across sheets. S2 starts at row 4, so its P1 is in row 6, and the message
  // names S1 as the place of the first.
  EXPECT_EQ(
      import({{"S1", 1, {{"name"}, {"P1"}}}, {"S2", 4, {{"name"}, {"P2"}, {"P1"}}}}),
      Result(std::unexpected(Problems{{"S2", 6, "变量名", "变量名 'P1' 与 S1 第 2 行重复"}})));
}

// A current table with two file-named tags carrying what no file column sets.
Project current_project() {
  // X1 differs from a default tag in the fields a merge could lose, so a dropped value is visible
  // in the comparison. X2 is the tag that the files below leave out.
  Project p;
  p.tags = {
      tag_def("X1",
          [](TagDef& t) {
            t.desc = "old";
            t.unit = "m";
            t.group = "罐区";
            t.poll_interval_ms = 500;
            t.channel_id = "ch1";
            t.collect_mode = CollectPolicy::proactive;
            t.initial_value = qs::PointValue(5.0);
          }),
      tag_def("X2", [](TagDef& t) { t.channel_id = "ch2"; }),
  };
  return p;
}

TEST(TagImportMerge, UpdateKeepsWhatTheFileDoesNotSet) {
  const Project p = current_project();
  const auto r = import({csv({{"name", "desc"}, {"X1", "new"}})}, TagImportMode::update, p);
  ASSERT_TRUE(r.has_value()) << problems_text(r);
  // Expected is the current tag with only the description changed; unit, group, interval and
  // channel binding must come through untouched, and X2 must stay although the file does not name
  // it.
  TagDef x1 = p.tags[0];
  x1.desc = "new";
  EXPECT_EQ(r->tags, (std::vector{x1, p.tags[1]}));
  EXPECT_EQ(r->added, 0u);
  EXPECT_EQ(r->updated, 1u);
  EXPECT_EQ(r->removed, 0u);
  EXPECT_EQ(r->total, 2u);

  // A present column decides even when its cell is empty.
  const auto cleared = import({csv({{"name", "单位", "分组", "采集周期ms"}, {"X1", "", "", ""}})},
                              TagImportMode::update, p);
  ASSERT_TRUE(cleared.has_value()) << problems_text(cleared);
  EXPECT_EQ(cleared->tags[0].unit, "");
  // An empty cell means the column's default, which is the default group here and 1000 for the
  // interval, but an empty text for the unit.
  EXPECT_EQ(cleared->tags[0].group, "默认分组");
  EXPECT_EQ(cleared->tags[0].poll_interval_ms, 1000u);
  // No description or channel column is in this file, so both values remain.
  EXPECT_EQ(cleared->tags[0].desc, "old");
  EXPECT_EQ(cleared->tags[0].channel_id, "ch1");
}

TEST(TagImportMerge, ReplaceTakesOnlyTheFile) {
  const Project p = current_project();
  const auto r =
      import({csv({{"name", "desc"}, {"X1", "new"}, {"N1", ""}})}, TagImportMode::replace, p);
  ASSERT_TRUE(r.has_value()) << problems_text(r);
  // Channel binding, collect mode and initial value do not travel with the file.
  EXPECT_EQ(r->tags, (std::vector{tag_def("N1"), tag_def("X1", [](TagDef& t) { t.desc = "new"; })}));
  // X1 counts as updated because the name was already in the table, even though it is rebuilt from
  // defaults; N1 is the addition and X2 the removal. The result is sorted by name, so N1 comes
  // first although the file lists it second.
  EXPECT_EQ(r->added, 1u);
  EXPECT_EQ(r->updated, 1u);
  EXPECT_EQ(r->removed, 1u);
  EXPECT_EQ(r->total, 2u);
  EXPECT_EQ(r->mode, TagImportMode::replace);
}

TEST(TagImportMerge, NameOrderCountsAndDuplicateCurrentTags) {
  Project p;
  // Two current tags share the name X, to show how the merge folds them into one.
  p.tags = {tag_def("变量1"), tag_def("X", [](TagDef& t) { t.desc = "first"; }),
            tag_def("X", [](TagDef& t) { t.desc = "later"; })};
  const auto r = import({csv({{"name"}, {"a1"}, {"B1"}})}, TagImportMode::update, p);
  ASSERT_TRUE(r.has_value()) << problems_text(r);
  // Byte order of the UTF-8 names: capitals, then small letters, then Chinese characters, whose
  // bytes are all above the ASCII range.
  EXPECT_EQ(names(r->tags), (std::vector<std::string>{"B1", "X", "a1", "变量1"}));
  // Of two current tags with the same name, the later one wins.
  EXPECT_EQ(r->tags[1].desc, "later");
  EXPECT_EQ(r->added + r->updated, 2u);
  // The total is taken after folding: two new names, one X and 变量1 make 4, not the 5 that the
  // input rows would add up to.
  EXPECT_EQ(r->total, r->tags.size());

  const auto named = import({csv({{"name"}, {"X"}, {"a1"}})}, TagImportMode::update, p);
  ASSERT_TRUE(named.has_value()) << problems_text(named);
  EXPECT_EQ(named->added, 1u);
  EXPECT_EQ(named->updated, 1u);
  // X, a1 and 变量1; the doubled X is updated once.
  EXPECT_EQ(named->total, 3u);

  // Replacing with the one X drops the earlier X without counting it.
  const auto replaced = import({csv({{"name"}, {"X"}})}, TagImportMode::replace, p);
  ASSERT_TRUE(replaced.has_value()) << problems_text(replaced);
  EXPECT_EQ(names(replaced->tags), std::vector<std::string>{"X"});
  // Only 变量1 is counted.
  EXPECT_EQ(replaced->removed, 1u);
}

TEST(TagImportReplaceGuard, UsedTagsAndFormulas) {
  Project p;
  // The file below keeps Ckeep alone, so the other five tags would go: A1 and A2 are used outside
  // formulas, B and K only inside them, and Cgone is itself a dropped formula.
  p.tags = {
      tag_def("A1"), tag_def("A2"), tag_def("B"), tag_def("K"), calc_def("Cgone", "A2 + B"), calc_def("Ckeep", "K * 2")};
  p.screens = {ScreenBuilder("s1", "一号画面").unit("u1", "泵1", {"A1"})};
  // With the screen unit, r1 gives A1 two uses, and the message names the first, the one on the
  // screen. r2 is the single remaining use of A2.
  p.rules = {rule_on("r1", "A1"), rule_on("r2", "A2")};

  // Problems of the replace guard and of the formula check concern the merged table and no line of
  // the file, hence row 0; those of the guard come first.
  const auto r = import({csv({{"name", "kind", "公式"}, {"Ckeep", "calc", "K * 2"}})},
                        TagImportMode::replace, p);
  // A2's first use left is the rule, its formula use being left out; B and K
  // are used by formulas only and the formula check speaks for K.
  EXPECT_EQ(r,
            Result(std::unexpected(Problems{
                {"整表替换", 0, "A1",
                 "替换会删除变量 'A1'，但它正被 2 处引用（如 一号画面·设备「泵1」· 测点「A1」）"},
                {"整表替换", 0, "A2",
                 "替换会删除变量 'A2'，但它正被 1 处引用（如 规则 r2·报警监控点（高于上限 (>) "
                 "1.5））"},
                {"公式校验", 0, "公式", "计算点 'Ckeep' 引用了不存在的变量 'K'"},
            })))
      << problems_text(r);
}

TEST(TagImportReplaceGuard, TagsUsedOnlyByDroppedFormulasGoSilently) {
  Project p;
  // B is needed by Cgone alone, and both leave together, so no formula loses a name and the
  // replace goes through with two removals.
  p.tags = {tag_def("B"), calc_def("Cgone", "B * 2"), tag_def("D")};
  const auto r = import({csv({{"name"}, {"D"}})}, TagImportMode::replace, p);
  ASSERT_TRUE(r.has_value()) << problems_text(r);
  EXPECT_EQ(names(r->tags), std::vector<std::string>{"D"});
  EXPECT_EQ(r->removed, 2u);
}

TEST(TagImportFormulas, SystemTagsMayBeNamed) {
  Project p;
  // The file never mentions C1: formulas are checked over the merged table, so an existing tag can
  // fail an import that adds only P1.
  p.tags = {calc_def("C1", "System_Ch_plc_LatencyMs + 1")};
  const auto sheet = [] { return std::vector{csv({{"name"}, {"P1"}})}; };

  EXPECT_EQ(
      import(sheet(), TagImportMode::update, p),
      Result(std::unexpected(Problems{
          {"公式校验", 0, "公式", "计算点 'C1' 引用了不存在的变量 'System_Ch_plc_LatencyMs'"}})));

  // The same import passes once the name is known as a system tag; nothing else has changed.
  p.system = {tag_def("System_Ch_plc_LatencyMs", [](TagDef& t) { t.kind = TagKind::system; })};
  const auto r = import(sheet(), TagImportMode::update, p);
  ASSERT_TRUE(r.has_value()) << problems_text(r);
  // The system tag serves to resolve the name but is not merged into the table, and the total
  // leaves it out too.
  EXPECT_EQ(names(r->tags), (std::vector<std::string>{"C1", "P1"})) << "system tags stay out";
  EXPECT_EQ(r->total, 2u);
}

}  // namespace
