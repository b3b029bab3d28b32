/*
 * Checks auto-binding from the bottom up: first the text helpers that cut names into tokens and
 * numbers, then the two scorers that build on such signals. Each scorer test is a table in which a
 * row holds one point or unit, one candidate, the expected score and the reasons in order, with no
 * score where the candidate is dropped. The row titles name the rule at stake, and neighbouring
 * rows often differ in one detail, so that the difference in score shows the weight of that rule.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "design/autobind/score.hpp"
#include "design/autobind/text_ops.hpp"

namespace {

namespace ab = quarn_design::autobind;
using Strings = std::vector<std::string>;

TEST(AutobindText, TokensAndNormalForm) {
  // Whatever is not an ASCII letter or digit separates tokens, so 泵2 leaves "2". The normal form
  // is the same tokens joined without separators.
  EXPECT_EQ(ab::tokenize("Line_FT-101.PV 泵2"), (Strings{"line", "ft", "101", "pv", "2"}));
  EXPECT_EQ(ab::normalize_ascii("Line_FT-101.PV 泵2"), "lineft101pv2");
  // Neighbouring separators produce no empty tokens.
  EXPECT_EQ(ab::tokenize("__ 泵 .."), Strings{});
  EXPECT_EQ(ab::normalize_ascii("ＦＴ１"), "");  // full-width letters are not ASCII
}

// 4294967295 is the largest value that fits. The next one is left out, neither wrapped nor
// clamped, so it cannot pass for another device's number. Leading zeros vanish: 007 is 7.
TEST(AutobindText, DigitRunsLeaveOutWhatPassesThirtyTwoBits) {
  EXPECT_EQ(ab::digit_runs("a4294967295 b4294967296 c007"),
            (std::vector<std::uint32_t>{4294967295U, 7}));
  EXPECT_EQ(ab::digit_runs("泵"), std::vector<std::uint32_t>{});
}

TEST(AutobindText, DeviceNumberFromCodeThenNameThenId) {
  struct Row {
    std::optional<std::string_view> code;
    std::string_view name, id;
    std::optional<std::uint32_t> number;
  };
  // Each source is tried in turn, and one without a usable number passes on to the next.
  const Row rows[] = {
      {"P-12A", "3#泵", "p7", 12},
      {std::nullopt, "07#泵", "p7", 7},
      {"PA", "泵", "pump9", 9},          // only the id has digits
      {"99999999999", "3#泵", "p7", 3},  // the code's first run does not fit
      {"P1-20", "泵", "p", 1},           // only the first run of a text
      {std::nullopt, "泵", "pump", std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ab::device_numbers_of(r.code, r.name, r.id), r.number) << r.name << " " << r.id;
  }
}

TEST(AutobindText, DeviceNumberMatchesExactOrTwoDigits) {
  struct Row {
    std::string_view text;
    std::uint32_t n;
    bool matches;
  };
  // A whole run of digits must equal the number written plainly or padded to two digits: 3 accepts
  // "3" and "03" but neither "003" nor the 3 inside "13". For 12 both forms are the same, so "012"
  // fails.
  const Row rows[] = {
      {"P_03", 3, true},    {"P_003", 3, false}, {"P_13", 3, false}, {"run3x", 3, true},
      {"12_03", 3, true},  // any run
      {"P_012", 12, false}, {"P_12", 12, true},  {"00", 0, true},    {"泵", 3, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ab::device_number_matches(r.text, r.n), r.matches) << r.text << " " << r.n;
  }
}

TEST(AutobindText, QuantityByWordsFirstThenUnit) {
  struct Row {
    std::string_view text, unit;
    std::optional<std::size_t> row;
  };
  // The expected value is an index into the table of quantities, so adding or moving a row there
  // shifts these numbers. The unit decides just when no word in the text does.
  const Row rows[] = {
      {"出水压力", "", 1}, {"", "%", 5},  // the first row that lists %
      {"", " MPa ", 1},                   // trimmed and lower-cased
      {"温度", "MPa", 2},                 // words before the unit
      {"OCV", "", 4},                     // the text is lower-cased before the words are sought
      {"电芯OCV", "V", 4}, {"备注", "", std::nullopt},
      {"", "m/min ", 9},   {"", "ＭＰａ", std::nullopt},  // full width is not a listed unit
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ab::quantity_keywords(r.text, r.unit), r.row) << r.text << "|" << r.unit;
  }
}

// A point of the unit "u"; the owner code is absent unless given.
struct Point {
  std::string_view id, label, unit, owner_name;
  // When absent, the scorer cannot award the 20 for a device code.
  std::optional<std::string_view> code;
};
Point pt(std::string_view id, std::string_view label, std::string_view unit,
         std::string_view owner_name, std::optional<std::string_view> code = std::nullopt) {
  return {id, label, unit, owner_name, code};
}

// Holds the four fields that the point rows vary; the loop fills in data type and the last field.
struct Cand {
  std::string tag, desc, group, unit;
};

struct PointRow {
  std::string_view what;
  Point point;
  Cand cand;
  // A dropped candidate gives no result at all, so the reasons of such a row are left empty and
  // not compared.
  std::optional<std::uint32_t> score;  // none: dropped
  Strings reasons;
};

TEST(AutobindScore, PointScorerTable) {
  // Blank label and unit leave just the id to score, so the number rows below can use 75 as their
  // base.
  const Point plain = pt("FT-101", "", "", "单元");
  // A blank id rules out identity; the 2 in the owner name is the number that a candidate would
  // have to match.
  const Point pump2 = pt("", "扬程", "", "2#泵");
  // Weights can be read off the rows: identity 75, containment 35, description 36, equal unit 20,
  // owner name 26, matching number 24, wrong number -40, device class 18, device code 20, unit
  // clash -45, quantity clash -35, opposite direction -30. "ends at 34" is 75 + 24 - 35 - 30, one
  // below the lowest score that is kept; 35 survives. The quantity clash adds no reason, and an
  // abbreviation hit (+30) takes its place: 75 - 45 + 30 = 60. Sums above 100 are clamped.
  const PointRow rows[] = {
      {"identity", plain, {"ft101", "", "", ""}, 75, {"变量名与测点 ID 精确一致"}},
      {"three characters never contain",
       pt("ft1", "", "", "单元"),
       {"line_ft1_pv", "", "", ""},
       std::nullopt,
       {}},
      {"four characters contained",
       pt("ft101", "", "", "单元"),
       {"line_ft101_pv", "", "", ""},
       35,
       {"变量名包含测点标识"}},
      {"unit trimmed and lower-cased",
       pt("pt201", "", "MPa", "单元"),
       {"pt201", "", "", " mpa "},
       95,
       {"变量名与测点 ID 精确一致", "工程单位一致（MPa）"}},
      {"unit clash, pressure abbreviation",
       pt("PT101-PRESS", "出水压力", "MPa", "单元"),
       {"pt101_press", "温度", "", "℃"},
       60,
       {"变量名与测点 ID 精确一致", "工程单位量纲冲突（画面 MPa vs 候选 ℃）",
        "变量名命中物理量缩写（出水压力）"}},
      {"unit clash and quantity clash",
       pt("PT101", "出水压力", "MPa", "1#泵"),
       {"pt101", "温度 1#泵", "", "℃"},
       45,
       {"变量名与测点 ID 精确一致", "工程单位量纲冲突（画面 MPa vs 候选 ℃）", "设备编号 1# 一致",
        "归属设备名一致（1#泵）"}},
      {"label found in desc",
       pt("x", "备注A", "", "单元"),
       {"tag_a", "这是备注A", "", ""},
       36,
       {"描述包含「备注A」"}},
      {"blank label is not sought",
       pt("x", " ", "", "单元"),
       {"tag_a", "a b", "", ""},
       std::nullopt,
       {}},
      {"ends at 34", pt("p7", "进水压力", "", "7号"), {"p7", "出水温度", "", ""}, std::nullopt, {}},
      {"number matches",
       pt("P_2", "", "", "2#泵"),
       {"P_2", "", "", ""},
       99,
       {"变量名与测点 ID 精确一致", "设备编号 2# 一致"}},
      {"number zero-padded",
       pt("P_02", "", "", "2#泵"),
       {"P_02", "", "", ""},
       99,
       {"变量名与测点 ID 精确一致", "设备编号 2# 一致"}},
      {"number padded twice",
       pt("P_002", "", "", "2#泵"),
       {"P_002", "", "", ""},
       35,
       {"变量名与测点 ID 精确一致", "设备编号不一致（需要 2#）"}},
      {"other number",
       pt("P_3", "", "", "2#泵"),
       {"P_3", "", "", ""},
       35,
       {"变量名与测点 ID 精确一致", "设备编号不一致（需要 2#）"}},
      {"no number costs nothing",
       pt("PA", "", "", "2#泵"),
       {"PA", "", "", ""},
       75,
       {"变量名与测点 ID 精确一致"}},
      {"number only in group is no number",
       pump2,
       {"XV_A", "扬程", "2#泵", ""},
       62,
       {"描述包含「扬程」", "归属设备名一致（2#泵）"}},
      {"class by abbreviation, code not looked at",
       pt("x", "扬程", "", "1#水泵", "pump"),
       {"pump1_pv", "扬程", "", ""},
       78,
       {"描述包含「扬程」", "设备编号 1# 一致", "设备类别语义匹配（1#水泵）"}},
      {"no class, code found",
       pt("x", "扬程", "", "1#单元", "PUMP"),
       {"pump1_pv", "扬程", "", ""},
       80,
       {"描述包含「扬程」", "设备编号 1# 一致", "命中设备代号 PUMP"}},
      {"one letter and a digit",
       pt("x", "扬程", "", "1#泵"),
       {"p1", "扬程", "", ""},
       78,
       {"描述包含「扬程」", "设备编号 1# 一致", "设备类别语义匹配（1#泵）"}},
      {"one letter without a digit",
       pt("x", "扬程", "", "1#泵"),
       {"px1", "扬程", "", ""},
       60,
       {"描述包含「扬程」", "设备编号 1# 一致"}},
      {"class word in the combined text",
       pt("x", "扬程", "", "A泵"),
       {"xv", "扬程", "泵房", ""},
       54,
       {"描述包含「扬程」", "设备类别语义匹配（A泵）"}},
      {"direction against",
       pt("pt9", "进水压力", "", "单元"),
       {"pt9", "出水压力", "", ""},
       81,
       {"变量名与测点 ID 精确一致", "描述命中物理量「进水压力」"}},
      {"direction along, clamped",
       pt("pt9", "进水压力", "", "单元"),
       {"pt9", "进水压力", "", ""},
       100,
       {"变量名与测点 ID 精确一致", "描述命中物理量「进水压力」"}},
      {"owner in desc skips class and direction",
       pt("pt99", "进水压力", "", "A泵"),
       {"line_pt99", "A泵 出水", "", ""},
       61,
       {"变量名包含测点标识", "归属设备名一致（A泵）"}},
      {"owner elsewhere: class and direction",
       pt("pt99", "进水压力", "", "A泵"),
       {"line_pt99", "泵 出水", "", ""},
       std::nullopt,
       {}},
  };
  for (const PointRow& r : rows) {
    // The owner id is fixed to "u", without digits, so a device number can come from the code or
    // the owner name alone.
    const ab::PointContext ctx{r.point.id, r.point.label,      r.point.unit,
                               "u",        r.point.owner_name, r.point.code};
    const ab::BindCandidate c{r.cand.tag, r.cand.desc, r.cand.group, r.cand.unit, "float", "tags"};
    const auto s = ab::score_point_candidate(ctx, c);
    // Kept and dropped must agree before the score is dereferenced. A mismatch ends the test, so
    // later rows do not run.
    ASSERT_EQ(s.has_value(), r.score.has_value()) << r.what;
    if (!s) continue;
    EXPECT_EQ(s->score, *r.score) << r.what;
    // Order counts: reasons are listed in the order in which the scorer applies its rules.
    EXPECT_EQ(s->reasons, r.reasons) << r.what;
    // The result carries the candidate's texts as given: the unit " mpa " matches after trimming
    // but comes back with its spaces.
    EXPECT_EQ(s->tag, c.tag) << r.what;
    EXPECT_EQ(s->desc, c.desc) << r.what;
    EXPECT_EQ(s->unit, c.unit) << r.what;
  }
}

struct StatusRow {
  std::string_view what;
  std::string_view unit_id, unit_name;
  // The candidate fields that matter for status; group and unit stay empty in the loop.
  std::string tag, desc, data_type;
  std::optional<std::uint32_t> score;
  Strings reasons;
};

TEST(AutobindScore, StatusScorerTable) {
  // A status word alone is worth 40 and is dropped; naming the unit in the description adds 25 and
  // gives 65. A contradicting number drops run_1 for 2#泵, while 1#泵 gets 82 for it. "run_time"
  // contains the token "run", but "runtime" is a single token and no status word. An id without
  // ASCII has an empty normal form, and a blank name trims to nothing. Since an empty text is
  // contained in every other, neither may count as a relation.
  const StatusRow rows[] = {
      {"number",
       "pump-a",
       "1#泵",
       "run_1",
       "运行信号",
       "bool",
       82,
       {"命中运行状态信号语义", "设备编号 1# 一致"}},
      {"capped",
       "pump-a",
       "1#泵",
       "run_p1",
       "运行信号",
       "bool",
       100,
       {"命中运行状态信号语义", "设备编号 1# 一致", "设备类型匹配"}},
      {"number contradicts", "pump-a", "2#泵", "run_1", "运行信号", "bool", std::nullopt, {}},
      {"forty is not enough", "ua", "泵A", "xv", "运行", "float", std::nullopt, {}},
      {"related unit",
       "ua",
       "泵A",
       "xv",
       "泵A运行",
       "float",
       65,
       {"命中运行状态信号语义", "关联设备「泵A」"}},
      {"related by id",
       "ua",
       "泵A",
       "sts_ua",
       "",
       "INT",
       75,
       {"命中运行状态信号语义", "关联设备「泵A」"}},
      {"a status token",
       "ua",
       "泵A",
       "run_time",
       "泵A",
       "bool",
       75,
       {"命中运行状态信号语义", "关联设备「泵A」"}},
      {"runtime is no status token", "ua", "泵A", "runtime", "泵A", "bool", std::nullopt, {}},
      {"class by desc word",
       "ua",
       "泵A",
       "xv",
       "水泵运行",
       "bool",
       70,
       {"命中运行状态信号语义", "设备类型匹配"}},
      {"an id without ASCII relates nothing",
       "泵甲",
       "泵A",
       "xv",
       "水泵运行",
       "bool",
       70,
       {"命中运行状态信号语义", "设备类型匹配"}},
      {"a blank name and id relate nothing", "泵甲", "  ", "xv", "运行", "bool", std::nullopt, {}},
  };
  for (const StatusRow& r : rows) {
    // No row gives a unit code, so the score rests on id and name.
    const ab::UnitContext ctx{r.unit_id, r.unit_name, std::nullopt};
    const ab::BindCandidate c{r.tag, r.desc, "", "", r.data_type, "tags"};
    const auto s = ab::score_status_candidate(ctx, c);
    // As in the point table, this guards the dereferences below and stops at the first row that
    // disagrees.
    ASSERT_EQ(s.has_value(), r.score.has_value()) << r.what;
    if (!s) continue;
    EXPECT_EQ(s->tag, r.tag) << r.what;
    EXPECT_EQ(s->score, *r.score) << r.what;
    EXPECT_EQ(s->reasons, r.reasons) << r.what;
  }
}

}  // namespace
