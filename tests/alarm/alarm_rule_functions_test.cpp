// The pure rule functions: checks, ids, device links and the default rules
// seeded from the tag table and the screens.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "alarm/engine/rule_checks.hpp"
#include "alarm/engine/rule_seeding.hpp"
#include "support/project_dir.hpp"

namespace {

using halvane_test::ScreenBuilder;
using quarn_alarm::engine::generate_rule_id;
using quarn_alarm::engine::make_rule_id;
using quarn_alarm::engine::NameSet;
using quarn_alarm::engine::resolve_rule_devices;
using quarn_alarm::engine::seed_rules_from_tags_and_screens;
using quarn_alarm::engine::validate_alarm_rule;
using quarn_core::alarm::AlarmCondition;
using quarn_core::alarm::AlarmRule;
using quarn_core::alarm::AlarmSeverity;
using quarn_core::screen::Screen;
using quarn_core::tag_table::TagDef;

// Runs the pure alarm-rule functions on literal tables and compares whole results, so a change in
// order, wording or defaults shows up. Validation and device tests alter fields of good_rule(); id
// tests pass in the ids already taken; seeding tests go from a tag's limits and the screens to
// finished rules. Seeded rules are compared through SeedSummary where the limits matter and as
// whole AlarmRule values where the defaults do. No state is shared between tests.
AlarmRule good_rule() {
  AlarmRule r;
  r.id = "r1";
  r.name = "出口温度偏高";
  r.tag = "TT1";
  r.threshold = 80;
  return r;
}

// A rule with several faults reports them together, in the order name, tag, threshold, deadband,
// delay, reminder; checking does not stop at the first one.
TEST(ValidateAlarmRule, ChecksInOrder) {
  const NameSet known = {"TT1", "PT1"};
  const struct Row {
    const char* name;
    void (*change)(AlarmRule&);
    NameSet tags;
    std::vector<std::string> messages;
  } rows[] = {
      {"valid", [](AlarmRule&) {}, known, {}},
      {"every check but the table fails",
       [](AlarmRule& r) {
         r.name = " \u3000";
         // A blank tag is reported as empty and not looked up as well, so this row has no message
         // about the table.
         r.tag = "\t";
         // NaN compares false with everything, so a range test alone would let it by; the check
         // has to ask for a finite number.
         r.threshold = std::numeric_limits<double>::quiet_NaN();
         r.deadband = -1;
         r.delay_sec = 3601;
         r.notify_after_min = 10081;
       },
       known,
       {"规则名称不能为空", "监控变量不能为空", "报警阈值必须是有效数字",
        "恢复回差必须为大于等于 0 的有效数字", "触发延时不能超过 3600 秒",
        "持续未恢复提醒时间不能超过 7 天（10080 分钟）"}},
      {"tag missing from the table, named trimmed",
       [](AlarmRule& r) { r.tag = " FT9\u3000"; },
       known,
       {"监控变量「FT9」不在点表中，请先在点表页创建"}},
      {"a trimmed tag is found", [](AlarmRule& r) { r.tag = " TT1 "; }, known, {}},
      {"any tag passes an empty table", [](AlarmRule& r) { r.tag = "FT9"; }, {}, {}},
      {"upper bounds and -0.0 pass",
       [](AlarmRule& r) {
         // -0.0 equals 0 in a comparison, so it is a valid deadband; testing the sign bit would
         // refuse it.
         r.deadband = -0.0;
         r.delay_sec = 3600;
         r.notify_after_min = 10080;
         r.notify_cooldown_min = std::numeric_limits<std::uint32_t>::max();
       },
       known,
       {}},
      {"infinite threshold and deadband",
       [](AlarmRule& r) {
         r.threshold = -INFINITY;
         r.deadband = INFINITY;
       },
       known,
       {"报警阈值必须是有效数字", "恢复回差必须为大于等于 0 的有效数字"}},
      {"NaN deadband",
       [](AlarmRule& r) { r.deadband = std::nan(""); },
       known,
       {"恢复回差必须为大于等于 0 的有效数字"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AlarmRule r = good_rule();
    row.change(r);
    EXPECT_EQ(validate_alarm_rule(r, row.tags), row.messages);
  }
}

// An id is "alm_", the tag, "_" and a suffix for the condition. Letters are lowered, and
// characters such as dots, spaces and hyphens become "_": TT101.PV with high gives
// alm_tt101_pv_hi. Numbering of taken ids starts at 2.
TEST(RuleIds, SanitisedPerCharacterWithNumberedSuffixes) {
  EXPECT_EQ(generate_rule_id("TT101.PV", AlarmCondition::high, {}), "alm_tt101_pv_hi");
  EXPECT_EQ(generate_rule_id("TT101.PV", AlarmCondition::high, {"alm_tt101_pv_hi"}),
            "alm_tt101_pv_hi_2");
  NameSet all = {"alm_tt101_pv_hi"};
  for (int n = 2; n <= 998; ++n) all.insert("alm_tt101_pv_hi_" + std::to_string(n));
  EXPECT_EQ(generate_rule_id("TT101.PV", AlarmCondition::high, all), "alm_tt101_pv_hi_999");
  // With _2 to _999 all taken the numbering ends and the plain id comes back, although the set
  // contains it.
  all.insert("alm_tt101_pv_hi_999");
  EXPECT_EQ(generate_rule_id("TT101.PV", AlarmCondition::high, all), "alm_tt101_pv_hi");

  // Two characters of three bytes give two underscores, not six; the one that ends "alm_" makes
  // three before the 1.
  EXPECT_EQ(generate_rule_id("温度1", AlarmCondition::high, {}), "alm___1_hi");
  EXPECT_EQ(generate_rule_id("a b-Z_9", AlarmCondition::low, {}), "alm_a_b_z_9_lo");
  EXPECT_EQ(generate_rule_id("X", AlarmCondition::equal, {}), "alm_x_eq");
  EXPECT_EQ(generate_rule_id("X", AlarmCondition::not_equal, {}), "alm_x_ne");
  EXPECT_EQ(make_rule_id("X", "lo", {}), "alm_x_lo");
  // Never a split character: 64 three-byte characters give 64 "_".
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "温";
  EXPECT_EQ(generate_rule_id(wide, AlarmCondition::high, {}),
            "alm_" + std::string(64, '_') + "_hi");
  // A byte that starts no character counts as one.
  EXPECT_EQ(make_rule_id("a\xFF"
                         "b",
                         "hi", {}),
            "alm_a_b_hi");
}

// Screens s1 and s2 both have a unit u1; only s2's shows FT1.
std::vector<Screen> two_screens_with_u1() {
  Screen s1 = ScreenBuilder("s1").unit("u1", "1号泵", {"TT1"}).unit("u2", "风机", {"PT1"});
  Screen s2 = ScreenBuilder("s2").unit("u1", "2号泵", {"FT0"});
  // Replaces FT0 with a padded tag, full-width space in front and plain space behind, so the
  // screen's side needs trimming as well as the rule's.
  s2.units[0].points[0].tag = "\u3000FT1 ";
  return {s1, s2};
}

// A unit id found on one screen settles the link whatever the tag is. When several screens hold
// the unit id, the tag must point to exactly one of them. A screen id already set stays, even s9,
// which is not among the screens.
TEST(ResolveRuleDevices, LinksOnlyAnOpenLinkWithOneAnswer) {
  const struct Row {
    const char* name;
    std::optional<std::string> screen, unit;
    std::string tag;
    std::optional<std::string> linked;
  } rows[] = {
      {"unit on one screen", std::nullopt, "u2", "anything", "s1"},
      {"unit on two screens, tag on one (spaces both sides)", std::nullopt, "u1", " FT1\t", "s2"},
      {"unit on two screens, tag on neither", std::nullopt, "u1", "XX", std::nullopt},
      {"unknown unit", std::nullopt, "u9", "TT1", std::nullopt},
      {"screen id already set", "s9", "u2", "PT1", "s9"},
      {"no unit id", std::nullopt, std::nullopt, "TT1", std::nullopt},
  };
  const std::vector<Screen> screens = two_screens_with_u1();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AlarmRule r = good_rule();
    r.device_screen_id = row.screen;
    r.device_unit_id = row.unit;
    r.tag = row.tag;
    r.device_name = "旧名称";
    std::vector<AlarmRule> rules = {r};
    resolve_rule_devices(rules, screens);
    // The wanted rule is the input with one field replaced, so the comparison also catches a tag
    // trimmed in place or a refreshed device name.
    AlarmRule want = r;
    want.device_screen_id = row.linked;
    EXPECT_EQ(rules[0], want) << "only the screen id is written";
  }

  // A tag shown on both screens leaves the link open.
  std::vector<Screen> both = two_screens_with_u1();
  both[0].units[0].points[0].tag = "FT1";
  AlarmRule r = good_rule();
  r.device_unit_id = "u1";
  r.tag = "FT1";
  std::vector<AlarmRule> rules = {r};
  resolve_rule_devices(rules, both);
  EXPECT_EQ(rules[0].device_screen_id, std::nullopt);
}

TagDef limits(std::string name, std::optional<double> lo, std::optional<double> hi) {
  TagDef t;
  t.name = std::move(name);
  t.group = "默认分组";
  t.lo = lo;
  t.hi = hi;
  return t;
}

// Doubles are compared exactly, so a seeded deadband must be rounded to the very value that the
// literal in the table denotes.
struct SeedSummary {
  std::string id;
  AlarmCondition condition;
  double threshold, deadband;
  friend bool operator==(const SeedSummary&, const SeedSummary&) = default;
};

std::vector<SeedSummary> summary(const std::vector<AlarmRule>& rules) {
  std::vector<SeedSummary> out;
  for (const AlarmRule& r : rules) out.push_back({r.id, r.condition, r.threshold, r.deadband});
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SeedSummary.
void PrintTo(const SeedSummary& s, std::ostream* os) {
  *os << s.id << " " << static_cast<int>(s.condition) << " " << s.threshold << " " << s.deadband;
}

// With lo below hi the deadband is 2% of the span, rounded to three places: 10 and 50 give 40 ×
// 0.02 = 0.8, while 1 and 1.0333 give 0.000666, hence 0.001. With a limit missing or lo above hi
// it is 0. A low rule needs lo above 0, yet -5 to 5 still counts as a span of 10.
TEST(SeedRules, LimitsGiveRulesAndDeadbands) {
  constexpr auto hi = AlarmCondition::high;
  constexpr auto lo = AlarmCondition::low;
  const struct Row {
    const char* name;
    TagDef tag;
    std::vector<SeedSummary> rules;
  } rows[] = {
      {"both limits", limits("T", 10, 50), {{"alm_t_hi", hi, 50, 0.8}, {"alm_t_lo", lo, 10, 0.8}}},
      {"lo 0 gives no low rule", limits("T", 0, 100), {{"alm_t_hi", hi, 100, 2}}},
      {"hi alone", limits("T", std::nullopt, 100), {{"alm_t_hi", hi, 100, 0}}},
      {"lo alone", limits("T", 5, std::nullopt), {{"alm_t_lo", lo, 5, 0}}},
      {"negative lo", limits("T", -5, 5), {{"alm_t_hi", hi, 5, 0.2}}},
      {"lo above hi", limits("T", 60, 50), {{"alm_t_hi", hi, 50, 0}, {"alm_t_lo", lo, 60, 0}}},
      {"span rounded to 3 places",
       limits("T", 1, 1.0333),
       {{"alm_t_hi", hi, 1.0333, 0.001}, {"alm_t_lo", lo, 1, 0.001}}},
      {"no limits", limits("T", std::nullopt, std::nullopt), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(summary(seed_rules_from_tags_and_screens({row.tag}, {}, {})), row.rules);
  }
}

TEST(SeedRules, DefaultsWithAndWithoutDevice) {
  TagDef shown = limits("TT1", 10, 50);
  shown.desc = "出口温度";
  shown.group = "一车间";
  TagDef alone = limits("LT1", std::nullopt, 5);
  alone.desc = " \u3000";
  // TT1 is on both screens and the first in order wins. The unit without points is passed over,
  // and " TT1 " still matches.
  const std::vector<Screen> screens = {
      ScreenBuilder("s1").unit("u0", "空设备").unit("u1", "1号泵", {"PT1", " TT1 ", "FT1"}),
      ScreenBuilder("s2").unit("u2", "2号泵", {"TT1"}),
  };
  auto rules = seed_rules_from_tags_and_screens({shown, alone}, screens, {});
  ASSERT_EQ(rules.size(), 3u);

  AlarmRule high;
  high.id = "alm_tt1_hi";
  high.name = "出口温度 偏高";
  high.tag = "TT1";
  high.condition = AlarmCondition::high;
  high.threshold = 50;
  high.deadband = 0.8;
  high.delay_sec = 3;
  high.severity = AlarmSeverity::high;
  high.group = "一车间";
  high.device_screen_id = "s1";
  high.device_unit_id = "u1";
  high.device_name = "1号泵";
  high.suppress_statuses = {"stop", "standby", "changeover", "maint", "fault", "offline"};
  // The tags of the whole unit are captured, trimmed and in the unit's order, the alarm's own tag
  // among them.
  high.snapshot_tags = {"PT1", "TT1", "FT1"};
  high.notify_after_min = 0;
  high.notify_cooldown_min = 30;
  EXPECT_EQ(rules[0], high);

  AlarmRule low = high;
  low.id = "alm_tt1_lo";
  low.name = "出口温度 偏低";
  low.condition = AlarmCondition::low;
  low.threshold = 10;
  low.severity = AlarmSeverity::medium;
  EXPECT_EQ(rules[1], low);

  AlarmRule lone = high;
  lone.id = "alm_lt1_hi";
  lone.name = "LT1 偏高";
  lone.tag = "LT1";
  lone.threshold = 5;
  lone.deadband = 0;
  lone.group = "默认分组";
  lone.device_screen_id.reset();
  lone.device_unit_id.reset();
  // Without a device the group stands in as device name, and the snapshot shrinks to the tag
  // itself.
  lone.device_name = "默认分组";
  lone.snapshot_tags = {"LT1"};
  EXPECT_EQ(rules[2], lone);
}

TEST(SeedRules, ExistingPairsAndIdsAreTaken) {
  // The high rule exists under an id of its own: only the low rule is new.
  AlarmRule existing = good_rule();
  existing.id = "custom";
  existing.tag = "T";
  // A rule counts as existing by its pair of tag and condition, not by its id, so "custom" blocks
  // a new high rule for T.
  existing.condition = AlarmCondition::high;
  auto rules = seed_rules_from_tags_and_screens({limits("T", 10, 50)}, {}, {existing});
  EXPECT_EQ(summary(rules), (std::vector<SeedSummary>{{"alm_t_lo", AlarmCondition::low, 10, 0.8}}));

  // A second pass on the same project adds nothing.
  const std::vector<TagDef> tags = {limits("A.B", 1, 9), limits("a_b", std::nullopt, 3)};
  auto first = seed_rules_from_tags_and_screens(tags, {}, {});
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].id, "alm_a_b_hi");
  EXPECT_EQ(first[1].id, "alm_a_b_lo");
  EXPECT_EQ(first[2].id, "alm_a_b_hi_2") << "ids made in the pass are taken";
  EXPECT_TRUE(seed_rules_from_tags_and_screens(tags, {}, first).empty());

  // A taken id of another tag pushes the new one on.
  AlarmRule other = good_rule();
  // X already uses the id that T would get. The pair of T and high is free, so the rule is still
  // made, under the next number.
  other.id = "alm_t_hi";
  other.tag = "X";
  auto pushed = seed_rules_from_tags_and_screens({limits("T", std::nullopt, 1)}, {}, {other});
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].id, "alm_t_hi_2");
}

}  // namespace
