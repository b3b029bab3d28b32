// The topology report as a whole: the structural verdict, the rule order, the
// statuses, the score, the gathered findings and the JSON value form; and the
// word tables the rules and the reference catalogue share.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/record/write.hpp"
#include "core/text/unicode_case.hpp"
#include "design/topology/check_topology.hpp"
#include "design/topology/tables.hpp"
#include "design/validate/validate_screen.hpp"
#include "topology_fixture.hpp"

namespace {

namespace qs = quarn_core::screen;
namespace topo = quarn_design::topology;
using namespace topology_fixture;
using Strings = std::vector<std::string>;

// Position i holds the name of rule T(i+1), so the order here must follow the order in which the
// rules run.
constexpr std::string_view kNames[] = {
    "独立机群不连物流",   "并联逐台与备用区分", "连通性与分流汇合", "回流与返料区分",
    "测点挂接与单位量纲", "四类状态语义区分",   "介质隔离不混接",   "演示控制安全边界"};

TEST(TopologyReport, AnInvalidScreenGetsOnlyTheStructuralVerdict) {
  qs::Screen s = clean_screen();
  s.id = "Line 01";
  s.links[0].to = "nowhere";
  s.units[0].status = "heating";  // a rule would flag this; no rule runs
  // The count is asserted first so that the comparisons below cannot pass on two empty lists.
  const Strings faults = quarn_design::validate::validate_screen(s);
  ASSERT_EQ(faults.size(), 2u);

  const topo::TopologyReport r = topo::check_topology(s);
  // The single T0 entry stands in place of the eight rules, and its findings are the validator's
  // texts unchanged and in the same order, given again as the report's errors.
  ASSERT_EQ(r.rules.size(), 1u);
  EXPECT_EQ(r.rules[0].id, "T0");
  EXPECT_EQ(r.rules[0].name, "模型结构校验");
  EXPECT_EQ(r.rules[0].status, "fail");
  EXPECT_EQ(r.rules[0].findings, faults);
  EXPECT_EQ(r.errors, faults);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.score, 0u);
  EXPECT_FALSE(r.ok);
}

TEST(TopologyReport, ACleanScreenPassesEveryRuleInOrder) {
  const topo::TopologyReport r = topo::check_topology(clean_screen());
  ASSERT_EQ(r.rules.size(), 8u);
  // Ids count from T1 while the vector counts from 0, hence the i + 1.
  for (std::size_t i = 0; i < r.rules.size(); ++i) {
    EXPECT_EQ(r.rules[i].id, "T" + std::to_string(i + 1));
    EXPECT_EQ(r.rules[i].name, kNames[i]);
    EXPECT_EQ(r.rules[i].status, "pass") << r.rules[i].id;
    EXPECT_TRUE(r.rules[i].findings.empty()) << r.rules[i].id;
  }
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.score, 100u);
  EXPECT_TRUE(r.ok);
}

TEST(TopologyReport, WarningsKeepItOkAndErrorsDoNot) {
  qs::Screen warned = clean_screen();
  // Without points the point rule at index 4 gives one warning for the whole screen; the link
  // stays, so the other rules still pass.
  for (qs::Unit& u : warned.units) u.points.clear();
  const topo::TopologyReport w = topo::check_topology(warned);
  EXPECT_EQ(w.rules[4].status, "warn");
  EXPECT_EQ(w.warnings, Strings{"整张画面没有任何测点，建议为关键设备补齐就地工艺参数"});
  // Seven passes at 100 and one warning at 70 make 770 / 8 = 96.25, rounded to 96.
  EXPECT_EQ(w.score, 96u);
  EXPECT_TRUE(w.ok);

  qs::Screen failed = clean_screen();
  // The new unit has no link, so only the connectivity rule fails: 700 / 8 = 87.5, which rounds up
  // to 88.
  add_unit(failed, "c", "孤岛");
  const topo::TopologyReport f = topo::check_topology(failed);
  EXPECT_EQ(f.rules[2].status, "fail");
  EXPECT_EQ(f.score, 88u);
  EXPECT_FALSE(f.ok);
}

// Findings of several rules are gathered rule by rule: errors apart from
// warnings, each in the order found.
TEST(TopologyReport, GathersFindingsAcrossRules) {
  qs::Screen s = clean_screen();
  add_unit(s, "c", "孤岛").status = "heating";  // T3 error, then T6 error
  // One link gives both findings: its label speaks of return water while its kind is the default
  // "flow", and it runs from the later unit b to the earlier unit a.
  add_link(s, "b", "a").label = "回水";           // T4 error and warning
  // The control has neither a label nor a confirm key, so the warning names it by its position, 0.
  s.panels.kept_keys.emplace(
      "controls", quarn_core::json::Array{quarn_core::json::Object{{"action", "stop"}}});  // T8 warning
  const topo::TopologyReport r = topo::check_topology(s);

  const std::string t3 = "设备「孤岛」(c) 没有任何工艺连接（孤立设备）";
  const std::string t4_error =
      "连线「回水」(b->a) 描述为回流/返料/旁路，kind 不能为 flow，应为 return/recycle/bypass";
  const std::string t4_warning =
      "连线 b->a 指向更靠前的工序，如属回流/返料建议将 kind 设为 return 或 recycle";
  const std::string t6 =
      "设备「孤岛」的 status='heating' 不在标准运行状态词内（工艺阶段请写到 phase 字段，产品判定写到 "
      "verdict 字段）";
  const std::string t8 = "控制按钮「0」建议设 confirm: true 以启用二次确认提示";

  // The two lists cut across the rules: T4 adds its error here, between those of T3 and T6, and
  // its warning to the other list. Its own findings keep both, with the error first.
  EXPECT_EQ(r.errors, (Strings{t3, t4_error, t6}));
  EXPECT_EQ(r.warnings, (Strings{t4_warning, t8}));
  ASSERT_EQ(r.rules.size(), 8u);
  EXPECT_EQ(r.rules[3].status, "fail");  // errors win over warnings
  EXPECT_EQ(r.rules[3].findings, (Strings{t4_error, t4_warning}));
  EXPECT_EQ(r.rules[7].status, "warn");
  EXPECT_EQ(r.score, 59u);  // 4 pass, 1 warn, 3 fail: 470 / 8 = 58.75
  EXPECT_FALSE(r.ok);
}

TEST(TopologyReport, RuleResultDerivesTheStatus) {
  topo::TopologyReport r;
  // A single error makes the rule fail even beside a warning, and warnings alone give "warn". Each
  // call appends to the report, so the order of calls decides the order of rules, errors and
  // warnings.
  topo::rule_result(r, "T1", "a", {"e1", "e2"}, {"w1"});
  topo::rule_result(r, "T2", "b", {}, {"w2"});
  topo::rule_result(r, "T3", "c", {}, {});
  topo::rule_result(r, "T4", "d", {"e3"}, {});
  ASSERT_EQ(r.rules.size(), 4u);
  EXPECT_EQ(r.rules[0].status, "fail");
  EXPECT_EQ(r.rules[0].findings, (Strings{"e1", "e2", "w1"}));
  EXPECT_EQ(r.rules[1].status, "warn");
  EXPECT_EQ(r.rules[2].status, "pass");
  EXPECT_TRUE(r.rules[2].findings.empty());
  EXPECT_EQ(r.rules[3].status, "fail");
  // e3 comes from the fourth call and follows e1 and e2, so a later call must add to the list
  // rather than replace it.
  EXPECT_EQ(r.errors, (Strings{"e1", "e2", "e3"}));
  EXPECT_EQ(r.warnings, (Strings{"w1", "w2"}));
}

TEST(TopologyReport, ScoreFromTheStatuses) {
  // Only the status matters to the score; id, name and findings are fillers.
  auto rules = [](int pass, int warn, int fail) {
    std::vector<topo::TopologyRuleResult> out;
    for (int i = 0; i < pass; ++i) out.push_back({"T", "n", "pass", {}});
    for (int i = 0; i < warn; ++i) out.push_back({"T", "n", "warn", {}});
    for (int i = 0; i < fail; ++i) out.push_back({"T", "n", "fail", {}});
    return out;
  };
  // A pass counts 100, a warning 70 and a failure 0, averaged over the rules with halves rounded
  // up. So {0, 1, 3} is 70 / 4 = 17.5, giving 18, and {1, 0, 2} is 33.3, giving 33. An empty list
  // scores 0 instead of dividing by zero.
  const struct {
    int pass, warn, fail;
    std::uint32_t score;
  } rows[] = {
      {8, 0, 0, 100}, {7, 1, 0, 96}, {7, 0, 1, 88},  // 96.25 and 87.5
      {0, 8, 0, 70},  {0, 0, 8, 0},  {0, 1, 3, 18},  // 17.5 rounds up
      {1, 0, 2, 33},  {0, 0, 0, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(topo::topology_score(rules(r.pass, r.warn, r.fail)), r.score)
        << r.pass << " pass, " << r.warn << " warn, " << r.fail << " fail";
  }
}

TEST(TopologyReport, ValueFormKeepsKeysInByteOrder) {
  topo::TopologyReport r;
  // The quote in the finding shows that text is escaped in both places it is written, under errors
  // and under the rule's findings.
  topo::rule_result(r, "T1", "独立机群不连物流", {"e\"1"}, {});
  topo::rule_result(r, "T2", "并联逐台与备用区分", {}, {});
  // The verdict is set by hand to match the failed rule; one failure and one pass score 50.
  r.ok = false;
  r.score = topo::topology_score(r.rules);
  EXPECT_EQ(quarn_core::json::to_compact(quarn_core::record::to_value(r)),
            R"({"errors":["e\"1"],"ok":false,"rules":[)"
            R"({"findings":["e\"1"],"id":"T1","name":"独立机群不连物流","status":"fail"},)"
            R"({"findings":[],"id":"T2","name":"并联逐台与备用区分","status":"pass"}],)"
            R"("score":50,"warnings":[]})");
}

// A word with upper case, blanks at its ends or an empty keyword could never
// match a lowered, trimmed label or unit; the empty unit is meant where listed.
TEST(TopologyTables, WordsAreLowerCaseAndTrimmed) {
  auto check = [](std::string_view w, bool empty_allowed) {
    // Empty words return early, because front() and back() on an empty view are undefined.
    if (w.empty()) {
      EXPECT_TRUE(empty_allowed);
      return;
    }
    EXPECT_EQ(quarn_core::text::unicode_lower(w), w);
    EXPECT_NE(w.front(), ' ');
    EXPECT_NE(w.back(), ' ');
  };
  // Counting the empty units guards the permission given below: an empty unit lets a point of that
  // dimension go without one, so another such row has to be added here knowingly.
  std::size_t empty_units = 0;
  for (const topo::DimensionRule& row : topo::kDimensionRules) {
    SCOPED_TRACE(std::string(row.dimension));
    EXPECT_GT(row.keywords.size(), 0u);
    EXPECT_GT(row.allowed_units.size(), 0u);
    for (std::string_view k : row.keywords) check(k, false);
    for (std::string_view u : row.allowed_units) {
      check(u, true);
      empty_units += u.empty() ? 1 : 0;
    }
  }
  EXPECT_EQ(empty_units, 5u);  // 功率因数, pH, 热杀菌值, 光密度, 硬度
  for (std::string_view w : topo::kCountWords) check(w, false);
}

}  // namespace
