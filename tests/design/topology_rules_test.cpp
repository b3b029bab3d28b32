// The topology rules one at a time: each row changes the clean screen and
// names the errors and warnings the rule must give. Rules are run directly so
// that rows may hold what validation would refuse (unknown ids, empty groups).

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "design/topology/check_topology.hpp"
#include "design/topology/rules.hpp"
#include "topology_fixture.hpp"

namespace {

namespace qs = quarn_core::screen;
namespace json = quarn_core::json;
namespace topo = quarn_design::topology;
using namespace topology_fixture;
using Strings = std::vector<std::string>;
using Rule = void (*)(const qs::Screen&, const topo::CheckContext&, topo::TopologyReport&);

// One case: a change to the clean screen and the exact findings expected after it. The constructor
// gives warnings a default, so a row that expects none can end after its errors.
struct RuleRow {
  RuleRow(std::string n, std::function<void(qs::Screen&)> c, Strings e, Strings w = {})
      : name(std::move(n)), change(std::move(c)), errors(std::move(e)), warnings(std::move(w)) {}

  std::string name;
  std::function<void(qs::Screen&)> change;
  Strings errors;
  Strings warnings;
};

// Runs one rule over rows that each start from a fresh clean screen, so no row sees another's
// change. Errors and warnings are compared whole and in order, which means an extra finding fails
// a row just as a missing one does.
void run_rule_rows(Rule rule, std::string_view id, const std::vector<RuleRow>& rows) {
  for (const RuleRow& r : rows) {
    SCOPED_TRACE(r.name);
    qs::Screen s = clean_screen();
    r.change(s);
    topo::TopologyReport report;
    // The context is derived from the screen, so it is built after the change; built earlier it
    // would describe the unchanged screen.
    rule(s, topo::build_check_context(s), report);
    // A rule leaves one result even when it finds nothing. A failed assertion returns from this
    // helper, so the rows after it do not run.
    ASSERT_EQ(report.rules.size(), 1u);
    EXPECT_EQ(report.rules[0].id, id);
    EXPECT_EQ(report.errors, r.errors);
    EXPECT_EQ(report.warnings, r.warnings);
  }
}

// Ends and medium are expected trimmed, and a group end appears under the group's own id.
std::string fleet_error(std::string_view from, std::string_view to, std::string_view medium) {
  return "独立机群禁止机间物流连线：" + std::string(from) + " -> " + std::string(to) + "（介质 " +
         std::string(medium) + "）";
}

TEST(TopologyT1, MaterialBetweenFleetMachines) {
  // Most rows reuse the clean screen's material link from a to b and vary only what makes its ends
  // fleet machines: the screen's archetype, or that of the zone each unit stands in.
  run_rule_rows(topo::rule_fleet_material, "T1",
           {
               {"fleet screen, material link",
                [](qs::Screen& s) { s.archetype = " fleet "; },
                {fleet_error("a", "b", "material")}},
               {"fleet screen, signal link",
                [](qs::Screen& s) {
                  s.archetype = "fleet";
                  // Only the medium changed: a signal between fleet machines is allowed, while
                  // material, product and web are not.
                  s.links[0].medium = "signal";
                },
                {}},
               {"product and web count, trimmed",
                [](qs::Screen& s) {
                  s.archetype = "fleet";
                  s.links[0].medium = " product ";
                  // Trimming is needed for both findings: " b " must be known as unit b and "
                  // product " as a material medium. The second link shows that direction does not
                  // matter.
                  add_link(s, " b ", "a", "web");
                },
                {fleet_error("a", "b", "product"), fleet_error("b", "a", "web")}},
               {"zone archetype fleet",
                [](qs::Screen& s) {
                  add_zone(s, "z", json::Value("fleet"));
                  s.units[0].zone = "z";
                  s.units[1].zone = "z";
                },
                {fleet_error("a", "b", "material")}},
               {"zone archetype Fleet is another word",
                [](qs::Screen& s) {
                  add_zone(s, "z", json::Value("Fleet"));
                  s.units[0].zone = "z";
                  s.units[1].zone = "z";
                },
                {}},
               {"zone archetype that is no text",
                [](qs::Screen& s) {
                  // The archetype of a zone is kept as a JSON value, so it may be something other
                  // than text. An array that holds "fleet" does not make a fleet zone and must not
                  // fail the rule.
                  add_zone(s, "z", json::Value(json::Array{json::Value("fleet")}));
                  s.units[0].zone = "z";
                  s.units[1].zone = "z";
                },
                {}},
               {"fleet machine to a machine of an ordinary zone",
                [](qs::Screen& s) {
                  add_zone(s, "z", json::Value("fleet"));
                  add_zone(s, "plain");
                  // Both ends must be fleet for an error. Here only a is, so material may pass
                  // from it to the ordinary unit b.
                  s.units[0].zone = "z";
                  s.units[1].zone = "plain";
                },
                {}},
               {"group end with a fleet member",
                [](qs::Screen& s) {
                  add_zone(s, "z", json::Value("fleet"));
                  s.units[0].zone = "z";
                  add_unit(s, "c", "机床").zone = "z";
                  // One fleet member is enough to make the group a fleet end: b has no zone, c
                  // stands in the fleet zone, and the link from a to g is refused.
                  add_group(s, "g", {"b", "c"}, "train");
                  s.links[0].to = "g";
                },
                {fleet_error("a", "g", "material")}},
           });
}

// The count is the number of ids listed in the group, not the number of different units.
std::string too_few(std::string_view g, int n) {
  return "并联组 " + std::string(g) + " 至少需要 2 台独立设备，当前仅 " + std::to_string(n) + " 台";
}
// The list is expected ready quoted, and holds all the names of the group, not just the repeated
// ones.
std::string same_names(std::string_view g, std::string_view list) {
  return "并联组 " + std::string(g) + " 存在重名设备，无法逐台辨识：" + std::string(list);
}
std::string standby(std::string_view g) {
  return "并联组 " + std::string(g) +
         " 标了备用位(role=standby)，建议将其 status 设为 standby 以便与故障/停机区分";
}

TEST(TopologyT2, ParallelGroups) {
  // An unknown id counts towards the two members but adds no name. The same unit listed twice also
  // reaches two, and is caught only because its name then repeats.
  run_rule_rows(topo::rule_parallel_groups, "T2",
           {
               {"one member", [](qs::Screen& s) { add_group(s, "g", {"a"}); }, {too_few("g", 1)}},
               {"no members", [](qs::Screen& s) { add_group(s, "g", {}); }, {too_few("g", 0)}},
               {"an unknown id counts as a member but has no name",
                [](qs::Screen& s) { add_group(s, "g", {"a", "ghost"}); },
                {}},
               {"the same unit twice",
                [](qs::Screen& s) { add_group(s, "g", {"a", "a"}); },
                {same_names("g", R"(["泵", "泵"])")}},
               {"names are trimmed before they are compared",
                [](qs::Screen& s) {
                  // U+3000 is the ideographic space; trimming has to know it as well as the ASCII
                  // blank, or the two pumps would pass as different names.
                  s.units[1].name = " 泵\u3000";
                  add_group(s, "g", {"a", "b"});
                },
                {same_names("g", R"(["泵", "泵"])")}},
               {"both errors",
                [](qs::Screen& s) { add_group(s, "g", {"b"}); add_group(s, "h", {"a", "b", "a"}); },
                {too_few("g", 1), same_names("h", R"(["泵", "罐", "泵"])")}},
               {"other kinds and Parallel are not looked at",
                [](qs::Screen& s) {
                  add_group(s, "g", {"a"}, "train");
                  // The kind is compared with its case, so "Parallel" with a repeated unit gives
                  // no finding.
                  add_group(s, "h", {"a", "a"}, "Parallel");
                },
                {}},
               {"standby role without a standby status",
                [](qs::Screen& s) {
                  s.units[1].role = "standby";
                  // A standby unit that is merely stopped looks like one taken out of service,
                  // hence the warning rather than an error.
                  s.units[1].status = "stop";
                  add_group(s, "g", {"a", "b"});
                },
                {},
                {standby("g")}},
               {"standby status anywhere in the group",
                [](qs::Screen& s) {
                  s.units[1].role = "standby";
                  // The standby status is on a, the role on b. The rule asks only whether some
                  // member has the status, so this is enough to silence it.
                  s.units[0].status = "standby";
                  add_group(s, "g", {"a", "b"});
                },
                {}},
               {"a padded standby status is not standby",
                [](qs::Screen& s) {
                  s.units[1].role = "standby";
                  // Role and status are compared here without trimming. The blank makes this
                  // status unknown and the warning stays; in the next row a blank in the role
                  // removes the reason for the warning.
                  s.units[1].status = " standby";
                  add_group(s, "g", {"a", "b"});
                },
                {},
                {standby("g")}},
               {"a padded standby role is no standby role",
                [](qs::Screen& s) {
                  s.units[1].role = "standby ";
                  add_group(s, "g", {"a", "b"});
                },
                {}},
           });
}

TEST(TopologyT2, NameListEscapes) {
  const struct {
    std::vector<std::string_view> names;
    std::string_view text;
  } rows[] = {
      {{}, "[]"},
      {{"泵", "泵"}, R"(["泵", "泵"])"},
      {{"a\"b", "c\td"}, R"(["a\"b", "c\td"])"},
      {{"a\\b", "x\ry\nz"}, R"(["a\\b", "x\ry\nz"])"},
      {{std::string_view("n\0l", 3)}, R"(["n\0l"])"},
      {{"\x01\x1b\x1f\x7f"}, R"(["\u{1}\u{1b}\u{1f}\u{7f}"])"},
      {{"\u0080|\u0085|\u009f"}, R"(["\u{80}|\u{85}|\u{9f}"])"},
      // Past the C1 controls nothing is escaped: no-break space, Greek, CJK, emoji.
      {{"\u00a0\u00a9Ω汉\U0001F600'"}, "[\"\u00a0\u00a9Ω汉\U0001F600'\"]"},
  };
  for (const auto& r : rows) EXPECT_EQ(topo::quoted_name_list(r.names), r.text) << r.text;
}

// Name and id both appear, since names may repeat on a screen.
std::string isolated(std::string_view name, std::string_view id) {
  return "设备「" + std::string(name) + "」(" + std::string(id) + ") 没有任何工艺连接（孤立设备）";
}

TEST(TopologyT3, ConnectionsMergesAndSplits) {
  // Links are counted for each unit, with separate counts of inputs and outputs for splits and
  // merges. Findings follow the order of the units, and one unit can have two: a merge without
  // links is isolated and also has 0 of its 2 inputs.
  run_rule_rows(topo::rule_connectivity, "T3",
           {
               {"ends that name nothing count for nobody",
                [](qs::Screen& s) {
                  // Neither "x" nor the boundary end "@out" is a unit, so the only link serves
                  // nobody and both units stand alone.
                  s.links[0].from = "x";
                  s.links[0].to = "@out";
                },
                {isolated("泵", "a"), isolated("罐", "b")}},
               {"ends are trimmed",
                [](qs::Screen& s) {
                  s.links[0].from = " a ";
                  s.links[0].to = "\tb";
                },
                {}},
               {"a group end gives each member a link",
                [](qs::Screen& s) {
                  add_unit(s, "c", "罐2");
                  add_group(s, "g", {"b", "c"});
                  // c is reached only through the group, so without spreading the link over the
                  // members it would be reported as isolated.
                  s.links[0].to = "g";
                },
                {}},
               {"a member listed twice counts twice",
                [](qs::Screen& s) {
                  s.units[0].role = "split";
                  // One link leaves the group, yet a gets two outputs from it because it is listed
                  // twice, which satisfies the split. b keeps its input and is not isolated.
                  add_group(s, "g", {"a", "a"}, "train");
                  s.links[0].from = "g";
                },
                {}},
               {"split with one output",
                [](qs::Screen& s) { s.units[0].role = "split"; },
                {"分流点「泵」(a) 仅 1 路输出，至少需要 2 路"}},
               {"split with two outputs and no input",
                [](qs::Screen& s) {
                  s.units[0].role = "split";
                  // A boundary end still counts for the unit at the other side, so a has two
                  // outputs. A split is not asked for an input.
                  add_link(s, "a", "@out", "water");
                },
                {}},
               {"merge without links: isolated, then too few inputs",
                [](qs::Screen& s) { add_unit(s, "m", "汇合器").role = "merge"; },
                {isolated("汇合器", "m"), "汇合点「汇合器」(m) 仅 0 路输入，至少需要 2 路"}},
               {"merge with two inputs of any kind and medium",
                [](qs::Screen& s) {
                  s.units[1].role = "merge";
                  // The merge has one material flow and one signal return as inputs. Kind and
                  // medium play no part in the count, so the two are enough.
                  add_link(s, "@in", "b", "signal", "return");
                },
                {}},
               {"CIP unit on a process screen",
                [](qs::Screen& s) { add_unit(s, "c", "CIP").zone = "cip"; },
                {isolated("CIP", "c")}},
               {"CIP zone on a batch screen",
                [](qs::Screen& s) {
                  s.archetype = "batch";
                  // A cleaning unit may stand alone on a batch screen, by its zone here or by its
                  // role in the next row. On the process screen of the row before, the same zone
                  // gives no exemption.
                  add_unit(s, "c", "CIP").zone = "cip";
                },
                {}},
               {"CIP role on a batch screen",
                [](qs::Screen& s) {
                  s.archetype = "batch ";
                  add_unit(s, "c", "CIP").role = "cip";
                },
                {}},
               {"fleet and portal screens are not looked at",
                [](qs::Screen& s) {
                  s.archetype = "portal";
                  // The new unit is isolated and a merge without inputs, two errors on a process
                  // screen. The archetype turns off the whole rule, not only the isolation part.
                  add_unit(s, "c", "孤岛").role = "merge";
                },
                {}},
               {"fleet machines stand alone",
                [](qs::Screen& s) {
                  add_zone(s, "z", json::Value("fleet"));
                  // The screen itself stays a process screen; the fleet zone excuses only the
                  // machines in it.
                  add_unit(s, "c", "机床").zone = "z";
                },
                {}},
           });
}

// The label is expected trimmed, and the arrow is written without blanks, unlike in the fleet
// message.
std::string return_error(std::string_view label, std::string_view from, std::string_view to) {
  return "连线「" + std::string(label) + "」(" + std::string(from) + "->" + std::string(to) +
         ") 描述为回流/返料/旁路，kind 不能为 flow，应为 return/recycle/bypass";
}
std::string backwards(std::string_view from, std::string_view to) {
  return "连线 " + std::string(from) + "->" + std::string(to) +
         " 指向更靠前的工序，如属回流/返料建议将 kind 设为 return 或 recycle";
}

TEST(TopologyT4, ReturnLines) {
  // Two separate checks on flow links: wording that speaks of a return gives an error, and a link
  // towards an earlier step gives a warning. One link can get both.
  run_rule_rows(topo::rule_return_lines, "T4",
           {
               {"return wording on a flow link",
                [](qs::Screen& s) { s.links[0].label = " 冷却回流 "; },
                {return_error("冷却回流", "a", "b")}},
               {"every return word",
                [](qs::Screen& s) {
                  // The links run forwards from a to b, so the wording alone causes the errors.
                  // Clearing first makes each finding belong to one word of the list.
                  s.links.clear();
                  for (const char* w : {"回水", "返料", "旁路", "泄压", "泄流", "循环回"})
                    add_link(s, "a", "b").label = w;
                },
                {return_error("回水", "a", "b"), return_error("返料", "a", "b"),
                 return_error("旁路", "a", "b"), return_error("泄压", "a", "b"),
                 return_error("泄流", "a", "b"), return_error("循环回", "a", "b")}},
               {"the same wording on a return link",
                [](qs::Screen& s) {
                  s.links[0].label = "回流";
                  // Once the kind says return, the same wording is correct and nothing is
                  // reported.
                  s.links[0].kind = "return";
                },
                {}},
               {"backwards by list position",
                [](qs::Screen& s) { std::swap(s.links[0].from, s.links[0].to); },
                {},
                {backwards("b", "a")}},
               {"backwards, trimmed kind and ends, with return wording: error first",
                [](qs::Screen& s) {
                  s.links[0] = {};
                  s.links[0].from = " b";
                  s.links[0].to = "a ";
                  // The kind is trimmed before the comparison; otherwise " flow " would not be
                  // seen as a flow link and both findings would be lost.
                  s.links[0].kind = " flow ";
                  s.links[0].label = "回水";
                },
                {return_error("回水", "b", "a")},
                {backwards("b", "a")}},
               {"order wins over position",
                [](qs::Screen& s) {
                  // By position a comes before b, but the explicit orders 9 and -1 turn that
                  // round, so the unchanged link now runs backwards. Negative orders are valid.
                  s.units[0].order = 9;
                  s.units[1].order = -1;
                },
                {},
                {backwards("a", "b")}},
               {"equal orders",
                [](qs::Screen& s) {
                  s.units[0].order = 5;
                  s.units[1].order = 5;
                  // By position the swapped link would run backwards. Equal orders stop that,
                  // since only a strictly smaller order at the far end counts as earlier.
                  std::swap(s.links[0].from, s.links[0].to);
                },
                {}},
               {"an end missing from the step order",
                [](qs::Screen& s) { s.links[0].to = "@drain"; },
                {}},
               {"a group takes its least member order",
                [](qs::Screen& s) {
                  add_unit(s, "c", "罐2");
                  // The group lists b before a, so the least order must be searched for and not
                  // taken from the first member. Either way c, the last unit, points to something
                  // earlier.
                  add_group(s, "g", {"b", "a"});
                  add_link(s, "c", "g");
                },
                {},
                {backwards("c", "g")}},
               {"a group of later members only",
                [](qs::Screen& s) {
                  add_unit(s, "c", "罐2");
                  // The group stands where its only member c stands, so the link goes to an equal
                  // step and passes.
                  add_group(s, "g", {"c"});
                  add_link(s, "c", "g");
                },
                {}},
               {"a group of unknown members stands at 0",
                [](qs::Screen& s) {
                  // With no known member there is no least order to take, and the group falls to
                  // 0. The warning also needs a, the first unit, to stand above 0, so positions
                  // counted from 0 would break this row.
                  add_group(s, "g", {"ghost"});
                  add_link(s, "a", "g");
                },
                {},
                {backwards("a", "g")}},
           });
}

TEST(TopologyT5, PointUnits) {
  const std::string owner = "设备「泵」";
  // A known dimension whose units do not include the empty one. 功率因数 and PH pass without a unit
  // because their dimensions do list it.
  auto missing = [&](std::string_view label, std::string_view dim) {
    return owner + " 测点「" + std::string(label) + "」属于" + std::string(dim) + "，缺少工程单位";
  };
  // The unit is compared trimmed and lower-cased but reported in its own case: " Bar " is shown as
  // "Bar".
  auto mismatch = [&](std::string_view label, std::string_view dim, std::string_view unit) {
    return owner + " 测点「" + std::string(label) + "」属于" + std::string(dim) + "，单位「" +
           std::string(unit) + "」与量纲不匹配";
  };
  // No dimension is known for the label, so only a numeric value gives a reason to ask for a unit.
  // 备注 passes with a flag, a null or no value.
  auto bare = [&](std::string_view label) {
    return owner + " 数值测点「" + std::string(label) +
           "」缺少工程单位（若为计数或状态请设 kind='count'/'state'）";
  };
  const struct {
    std::string label;
    std::string unit;
    // "count" and "state" switch the check off even when the unit is wrong, trimmed but with their
    // case: " state " does so, "State" does not.
    std::string kind;
    // A text value excuses a missing unit but not a wrong one: 温度 with the value 偏高 passes when
    // the unit is empty and fails with "bar". No value at all excuses nothing, so 温度 without a
    // unit is still reported.
    std::optional<qs::PointValue> value;
    // At most one finding for a point, and nullopt when it is fine. Labels that speak of counts or
    // states pass without a unit, yet 电机电流状态 with "bar" is still checked as a current.
    std::optional<std::string> finding;
  } rows[] = {
      {"出口温度", "°C", "analog", 80.5, std::nullopt},
      {"出口温度", "℃", "analog", std::nullopt, std::nullopt},
      {"出口温度", "bar", "analog", 80.5, mismatch("出口温度", "温度", "bar")},
      {" 出口温度 ", " Bar ", "analog", 80.5, mismatch("出口温度", "温度", "Bar")},
      {"压力", "", "analog", 0.4, missing("压力", "压力")},
      {"压力", " MPa ", "analog", 0.4, std::nullopt},
      {"功率因数", "", "analog", 0.93, std::nullopt},
      {"印刷压力", "MPa", "analog", 1.0, std::nullopt},
      {"印刷压力", "kN", "analog", 1.0, mismatch("印刷压力", "压力", "kN")},
      {"累计产量", "", "analog", 1200.0, std::nullopt},
      {"累计产量", "°C", "analog", 1200.0, std::nullopt},
      {"运行状态", "", "analog", 1.0, std::nullopt},
      {"电机电流状态", "bar", "analog", 1.0, mismatch("电机电流状态", "电流", "bar")},
      {"备注", "", "analog", 3.0, bare("备注")},
      {"备注", "", "analog", std::nullopt, std::nullopt},
      {"备注", "", "analog", true, std::nullopt},
      {"备注", "", "analog", qs::PointValue(nullptr), std::nullopt},
      {"温度", "", "analog", "偏高", std::nullopt},
      {"温度", "bar", "analog", "偏高", mismatch("温度", "温度", "bar")},
      {"温度", "", "analog", std::nullopt, missing("温度", "温度")},
      {"温度", "bar", "count", 1.0, std::nullopt},
      {"温度", "bar", " state ", 1.0, std::nullopt},
      {"温度", "bar", "State", 1.0, mismatch("温度", "温度", "bar")},
      {"绝缘电阻", "MΩ", "analog", 500.0, std::nullopt},
      {"绝缘电阻", "M\u2126", "analog", 500.0, std::nullopt},  // OHM SIGN lowers to ω
      {"糖度 Brix", "°Bx", "analog", 12.0, std::nullopt},
      {"OEE", "%", "analog", 85.0, std::nullopt},
      {"PH", "", "analog", 7.0, std::nullopt},
      {"湿度", "%RH", "analog", 45.0, std::nullopt},
  };
  for (const auto& r : rows) {
    qs::PointDef p = point("p", r.label, r.unit);
    p.kind = r.kind;
    p.value = r.value;
    // The function gets the owner as ready text, so one check serves the points of units and of
    // links.
    EXPECT_EQ(topo::check_point_units(p, owner), r.finding) << r.label << " / " << r.unit;
  }
}

TEST(TopologyT5, OwnersAndTheEmptyScreen) {
  const std::string no_points = "整张画面没有任何测点，建议为关键设备补齐就地工艺参数";
  // The label is a pressure and the unit is empty, so each copy gives exactly one finding, whose
  // text shows how its owner is named.
  auto pressure_point = [] {
    qs::PointDef p = point("pp", "压力");
    p.value = 0.3;
    return p;
  };
  run_rule_rows(topo::rule_point_units, "T5",
           {
               {"no points at all",
                [](qs::Screen& s) {
                  // One warning speaks for the whole screen, not one for each unit.
                  for (qs::Unit& u : s.units) u.points.clear();
                },
                {},
                {no_points}},
               {"a unit owner is its name as written",
                [&](qs::Screen& s) {
                  // The blanks stay in the message, unlike those of a link's label in the next
                  // row.
                  s.units[1].name = " 罐 ";
                  s.units[1].points.push_back(pressure_point());
                },
                {"设备「 罐 」 测点「压力」属于压力，缺少工程单位"}},
               {"link owners: position when unlabelled, else the trimmed label",
                [&](qs::Screen& s) {
                  // With the units cleared only links hold points. The screen-wide warning does
                  // not appear, so points on links count as well.
                  for (qs::Unit& u : s.units) u.points.clear();
                  s.links[0].points.push_back(pressure_point());
                  add_link(s, "b", "@out").label = " 进水管 ";
                  s.links[1].points.push_back(pressure_point());
                  // A label of nothing but an ideographic space is empty once trimmed, so the link
                  // is named by its position, 2, counted from 0.
                  add_link(s, "b", "@out2").label = "\u3000";
                  s.links[2].points.push_back(pressure_point());
                },
                {"连线「0」 测点「压力」属于压力，缺少工程单位",
                 "连线「进水管」 测点「压力」属于压力，缺少工程单位",
                 "连线「2」 测点「压力」属于压力，缺少工程单位"}},
           });
}

std::string not_standard(std::string_view name, std::string_view status) {
  return "设备「" + std::string(name) + "」的 status='" + std::string(status) +
         "' 不在标准运行状态词内（工艺阶段请写到 phase 字段，产品判定写到 verdict 字段）";
}

TEST(TopologyT6, StatusWords) {
  auto breaker = [](std::string archetype, std::string status) {
    // The row runs this function after breaker has returned, so both words are captured by value;
    // references would dangle.
    return [=](qs::Screen& s) {
      s.archetype = archetype;
      qs::Unit& u = add_unit(s, "qf1", "QF1");
      // The padded kind must still be known as a breaker. If it were not, "closed" on an
      // electrical screen would be judged as the status of ordinary equipment.
      u.kind = " breaker ";
      u.status = status;
    };
  };
  // Which words are allowed depends on both screen and kind: a breaker on an electrical screen
  // takes closed, open or racked_out, while the same breaker on a process screen takes run states
  // like other equipment.
  run_rule_rows(topo::rule_status_words, "T6",
           {
               {"breaker closed on an electrical screen", breaker("electrical", "closed"), {}},
               {"breaker open on an electrical screen", breaker(" electrical ", " open "), {}},
               {"breaker run on an electrical screen",
                breaker("electrical", "run"),
                {"电气开关「QF1」使用了非电气位置词 status='run'，应为 closed/open/racked_out"}},
               {"breaker closed on a process screen",
                breaker("process", "closed"),
                {"普通设备「QF1」误用了电气分合词 status='closed'，应使用运行状态词"}},
               {"breaker run on a process screen", breaker("process", "run"), {}},
               {"a padded run state passes", [](qs::Screen& s) { s.units[0].status = " run "; }, {}},
               {"every run state",
                [](qs::Screen& s) {
                  // With "run" in the row before, these are the seven accepted run states. The new
                  // units have no links, which this rule does not look at.
                  for (const char* w : {"stop", "standby", "fault", "maint", "offline", "changeover"})
                    add_unit(s, w, w).status = w;
                },
                {}},
               {"a phase word and the empty status",
                [](qs::Screen& s) {
                  s.units[0].status = " heating ";
                  // An empty status is not taken as no status: it is reported like an unknown
                  // word, with nothing between the quotes.
                  s.units[1].status = "";
                },
                {not_standard("泵", "heating"), not_standard("罐", "")}},
               {"Run is not run",
                [](qs::Screen& s) { s.units[0].status = "Run"; },
                {not_standard("泵", "Run")}},
               {"verdicts as written, after the status",
                [](qs::Screen& s) {
                  s.units[0].verdict = "ok";
                  // The verdict is not trimmed, unlike the status, so the blanks make it wrong and
                  // are shown in the message. b then has two errors, the status first.
                  s.units[1].verdict = " ok ";
                  s.units[1].status = "racked_out";
                },
                {"普通设备「罐」误用了电气分合词 status='racked_out'，应使用运行状态词",
                 "设备「罐」的 verdict=' ok ' 仅允许 ok/ng/pending"}},
               {"ng and pending",
                [](qs::Screen& s) {
                  s.units[0].verdict = "ng";
                  s.units[1].verdict = "pending";
                },
                {}},
           });
}

TEST(TopologyT7, Media) {
  // Two checks with different limits: a terminal may carry one medium only, while a channel,
  // meaning one ordered pair of ends, fails only on pairs that must not meet. Terminal errors come
  // before channel errors.
  run_rule_rows(topo::rule_media, "T7",
           {
               {"a terminal with two media, listed in byte order",
                [](qs::Screen& s) {
                  add_link(s, "@水源", "a", "water");
                  // The terminal is the source of one link and the target of the other, and both
                  // count. Steam was added last but is listed first, because the media are sorted.
                  add_link(s, " b", " @水源 ", "steam");
                },
                {"边界端子 @水源 混接了不同介质：steam, water"}},
               {"@in and @out are no terminals",
                [](qs::Screen& s) {
                  // These two names stand for the outside in general, so different media may meet
                  // there, unlike at a named terminal.
                  add_link(s, "@in", "a", "water");
                  add_link(s, "@in", "b", "steam");
                  add_link(s, "a", "@out", "water");
                  add_link(s, "b", "@out", "gas");
                },
                {}},
               {"signal counts at terminals",
                [](qs::Screen& s) {
                  // At a terminal a signal is a medium like the others; on a channel, as the next
                  // row shows, it is not listed.
                  add_link(s, "@dcs", "a", "signal");
                  add_link(s, "@dcs", "b", "power");
                },
                {"边界端子 @dcs 混接了不同介质：power, signal"}},
               {"water and power on one channel",
                [](qs::Screen& s) {
                  // Together with the clean link the channel carries four media. Water and power
                  // cause the error; the message then lists material too, though it is not part of
                  // the bad pair, and leaves out the signal.
                  add_link(s, "a", "b", "water");
                  add_link(s, "a", "b", "power");
                  add_link(s, "a", "b", "signal");
                },
                {"通道 a->b 混接了不相容介质：material, power, water"}},
               {"a channel and its reverse are apart",
                [](qs::Screen& s) {
                  s.links[0].medium = "water";
                  // Water runs from a to b and power from b to a. Merging the two directions into
                  // one channel would report them.
                  add_link(s, "b", "a", "power");
                },
                {}},
               {"water with steam is no incompatible pair",
                [](qs::Screen& s) {
                  s.links[0].medium = "water";
                  // The same two media are an error at a terminal, as the first row shows; a
                  // channel accepts them.
                  add_link(s, "a", "b", "steam");
                },
                {}},
               {"gas and air with water, terminals first, then channels",
                [](qs::Screen& s) {
                  s.links[0].medium = "water";
                  add_link(s, "a", "b", "gas");
                  add_link(s, "b", "a", "air");
                  // Trimming makes this water, which then meets air on the reverse channel. The
                  // forward channel has its own pair, gas and water, and its own error.
                  add_link(s, "b", "a", " water");
                  add_link(s, "@x", "a", "oil");
                  // "oil" and "oil " are one medium after trimming, so @x has no finding. Case is
                  // kept, however, so "Water" and "water" at @w are two.
                  add_link(s, "@x", "a", "oil ");
                  add_link(s, "@w", "a", "Water");
                  add_link(s, "@w", "a", "water");
                },
                // Water and water differ, but neither pairs with the other.
                {"边界端子 @w 混接了不同介质：Water, water", "通道 a->b 混接了不相容介质：gas, water",
                 "通道 b->a 混接了不相容介质：air, water"}},
           });
}

json::Value controls(json::Array items) { return json::Value(std::move(items)); }
json::Value control(std::initializer_list<json::Object::Member> members) {
  return json::Value(json::Object(members));
}

TEST(TopologyT8, DemoControls) {
  auto with = [](json::Value v) {
    // The value is copied into the function, since the row outlives this call. Controls sit among
    // the panel's kept keys as raw JSON, so they can have any shape.
    return [v](qs::Screen& s) { s.panels.kept_keys.insert_or_assign("controls", v); };
  };
  // The fields are listed in the rule's own order: write_tag comes first even where the control
  // has plc_address before it.
  const std::string write_error =
      "控制按钮「启动」包含禁止的写入字段：write_tag, plc_address（只允许演示控制）";
  // The name is the label where that is text, even an empty one. Without a label, or with the
  // number 7 as label, it is the position counted from 0.
  auto confirm_warning = [](std::string_view name) {
    return "控制按钮「" + std::string(name) + "」建议设 confirm: true 以启用二次确认提示";
  };
  // A write field is an error whatever its value. A warning needs one of certain actions, matched
  // exactly, and a confirm that is not the boolean true: "estop" with the text "true" is warned
  // about, while "reset" and the padded " start" are not. Controls that are no array are passed
  // over, but an element that is no object is an error.
  run_rule_rows(topo::rule_demo_controls, "T8",
           {
               {"no controls", [](qs::Screen&) {}, {}},
               {"controls that are no array",
                with(control({{"label", "启动"}, {"write_tag", "X"}})),
                {}},
               {"an element that is a text",
                with(controls({json::Value("启动"), control({{"label", "停止"}})})),
                {"panels.controls[0] 必须是对象"}},
               {"write fields in their fixed order",
                with(controls({control({{"label", "启动"}, {"plc_address", "DB1"}, {"write_tag", "T"}})})),
                {write_error}},
               {"every write field",
                with(controls({control({{"label", ""},
                                        {"command_tag", 1},
                                        {"write_value", 1},
                                        {"ulto_write", 1},
                                        {"plc_address", 1},
                                        {"write_tag", 1}})})),
                {"控制按钮「」包含禁止的写入字段：write_tag, plc_address, ulto_write, write_value, "
                 "command_tag（只允许演示控制）"}},
               {"stop without confirm, and with confirm as a text",
                with(controls({control({{"label", "停止"}, {"action", "stop"}}),
                               control({{"label", "急停"}, {"action", "estop"}, {"confirm", "true"}}),
                               control({{"label", "切换"}, {"action", "switch"}, {"confirm", true}}),
                               control({{"label", "复位"}, {"action", "reset"}}),
                               control({{"label", "启动"}, {"action", " start"}})})),
                {},
                {confirm_warning("停止"), confirm_warning("急停")}},
               {"named by position without a text label",
                with(controls({control({{"label", "甲"}}), control({{"action", "start"}}),
                               control({{"label", 7}, {"action", "stop"}})})),
                {},
                {confirm_warning("1"), confirm_warning("2")}},
               {"an error and a warning from one control",
                with(controls({control({{"label", "启动"},
                                        {"write_tag", "T"},
                                        {"plc_address", "P"},
                                        {"action", "start"},
                                        {"confirm", false}})})),
                {write_error},
                {confirm_warning("启动")}},
           });
}

}  // namespace
