// The collect-mode planner over small in-memory projects: every row of the
// decision table, formula expansion, names the tag table lacks, unit status
// tags, channel choice and the per-screen sets.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/record/write.hpp"
#include "server/runtime/collect_mode_plan.hpp"
#include "support/project_dir.hpp"

namespace {

using halvane::runtime::calc_dependencies;
using halvane::runtime::CollectModePlan;
using halvane::runtime::index_tags;
using halvane::runtime::plan_collect_modes;
using halvane::runtime::TagCollectDecision;
using halvane_test::equipment_of;
using halvane_test::group_named;
using halvane_test::rule_on;
using halvane_test::ScreenBuilder;
using halvane_test::tag_named;
using quarn_collect::realtime::CollectConfig;
using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using quarn_core::tag_table::CollectPolicy;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;
using Names = std::set<std::string>;

// The planner's inputs held in memory, so a test fills in the parts it needs and leaves the rest
// empty. Nothing is read from disk.
struct Project {
  std::vector<TagDef> tags;
  std::vector<quarn_core::screen::Screen> screens;
  std::vector<quarn_core::alarm::AlarmRule> rules;
  std::vector<quarn_core::history::HistoryGroup> groups;
  std::optional<quarn_core::oee::OeeProjectConfig> oee;
  CollectConfig config;

  // A missing equipment configuration reaches the planner as a null pointer. The plan is computed
  // afresh on each call, so a test may change the project and plan again.
  [[nodiscard]] CollectModePlan plan() const {
    return plan_collect_modes(tags, screens, rules, groups, oee ? &*oee : nullptr, config);
  }
};

// The defaults describe an ordinary device tag with automatic policy, the one case where
// references alone decide how it is read.
TagDef tag(std::string name, TagKind kind = TagKind::io, CollectPolicy mode = CollectPolicy::auto_,
           std::string expression = {}) {
  TagDef t = tag_named(std::move(name));
  t.kind = kind;
  t.collect_mode = mode;
  t.expression = std::move(expression);
  return t;
}

// The policy stays automatic because a formula tag is not polled itself; its sources are.
TagDef calc(std::string name, std::string expression) {
  return tag(std::move(name), TagKind::calc, CollectPolicy::auto_, std::move(expression));
}

// Leaves enabled at its default. The tests that expect "plc1" as default channel depend on that
// default being on, as disabled channels are passed over.
ChannelConfig mode_channel(std::string id, ChannelKind kind = ChannelKind::ulto) {
  ChannelConfig c;
  c.id = std::move(id);
  c.kind = kind;
  return c;
}

// The run tag is what makes a tag count as an equipment signal in these tests.
quarn_core::oee::EquipmentOeeConfig running_on(std::string tag_name) {
  auto e = equipment_of("s1", "u1");
  e.run_tag = std::move(tag_name);
  return e;
}

// A screen whose one unit shows nothing but has the status tag.
quarn_core::screen::Screen status_screen(std::string id, std::string status_tag) {
  quarn_core::screen::Screen s = ScreenBuilder(std::move(id)).unit("u1", "泵");
  s.units.back().status_tag = std::move(status_tag);
  return s;
}

// Where a row's tag "T" is referenced.
enum Ref : unsigned {
  kRule = 1,
  kGroup = 2,
  kEquipment = 4,
  kScreen = 8,
  kStatus = 16,     // the status tag of a unit
  kOtherRule = 32,  // an enabled rule on another tag
  kRuleOff = 64,    // the same references, disabled
  kGroupOff = 128,
  kEquipmentOff = 256,
};

// Which of the plan's three sets holds a tag. A tag that is internal, calculated, system or idle
// belongs in none of them. No row expects several, so an overlap between the sets fails the test.
enum class In { none, proactive, reactive, on_demand, several };

// Builds the smallest project that gives tag "T" the references named by the bits. "X" exists so
// that kOtherRule has a tag to read which is not "T".
Project row_project(TagKind kind, CollectPolicy policy, unsigned refs,
                    std::optional<CollectPolicy> override_) {
  Project p;
  p.tags = {tag("T", kind, policy), tag("X")};
  auto with = [&](unsigned bit) { return (refs & bit) != 0; };
  if (with(kRule)) p.rules.push_back(rule_on("r1", "T"));
  if (with(kOtherRule)) p.rules.push_back(rule_on("r2", "X"));
  // Adds the reference in full and then switches it off, so the row tests the enabled flag and not
  // a missing rule.
  if (with(kRuleOff)) {
    p.rules.push_back(rule_on("r3", "T"));
    p.rules.back().enabled = false;
  }
  if (with(kGroup)) p.groups.push_back(group_named("g1", {"T"}));
  if (with(kGroupOff)) {
    p.groups.push_back(group_named("g2", {"T"}));
    p.groups.back().enabled = false;
  }
  // Both bits share one equipment entry that is enabled exactly when kEquipment is set. With
  // neither bit the configuration stays absent and the planner gets null.
  if (with(kEquipment) || with(kEquipmentOff)) {
    p.oee.emplace();
    p.oee->equipments.push_back(running_on("T"));
    p.oee->equipments.back().enabled = with(kEquipment);
  }
  if (with(kScreen)) p.screens.push_back(ScreenBuilder("s1").unit("u1", "泵", {"T"}));
  // Uses its own screen, so a tag can be shown on "s1" and be a status tag on "s2" in the same
  // row.
  if (with(kStatus)) p.screens.push_back(status_screen("s2", "T"));
  // The sole channel, and not a simulator, so "T" lands on it and the override under test applies
  // to "T".
  ChannelConfig plc = mode_channel("plc");
  plc.collect_mode_override = override_;
  p.config.channels = {plc};
  return p;
}

// Adds up the three lookups before naming one, because returning the first hit would hide a tag
// that sits in two sets.
In membership(const CollectModePlan& plan, const std::string& name) {
  const int count = static_cast<int>(plan.proactive_tags.contains(name)) +
                    static_cast<int>(plan.reactive_tags.contains(name)) +
                    static_cast<int>(plan.on_demand_tags.contains(name));
  if (count > 1) return In::several;
  if (plan.proactive_tags.contains(name)) return In::proactive;
  if (plan.reactive_tags.contains(name)) return In::reactive;
  if (plan.on_demand_tags.contains(name)) return In::on_demand;
  return In::none;
}

// The rows fix an order of precedence. Tag kind decides first, then references from enabled rules,
// groups and equipment, then a proactive override on the channel, then the tag's own policy. For
// example, an on_demand tag read by a rule on a proactive channel gives the rule as its reason,
// not the channel. Without the rule it would stay on_demand, since the override raises reactive
// and auto tags but leaves on_demand ones alone.
TEST(PlanCollectModes, DecisionTable) {
  using P = CollectPolicy;
  using K = TagKind;
  const struct {
    const char* name;
    K kind;
    P policy;
    // A status tag needs an enabled rule or equipment somewhere in the project to be read all the
    // time; kStatus with kOtherRule gives proactive. With kRuleOff it counts like any other tag on
    // a screen and becomes reactive.
    unsigned refs;
    std::optional<P> override_;
    const char* effective;
    // The wording follows the policy: auto and proactive tags list their references in brackets,
    // while reactive and on_demand tags are said to be raised by them. Alarm, history and
    // statistics appear in that order whatever the order of the bits. The device status word
    // appears just when none of those three applies.
    const char* reason;
    // The policy as configured, not the outcome: a reactive tag raised by equipment still reports
    // reactive here while effective says proactive. System tags are the exception and report auto.
    P mode;
    In in;
  } rows[] = {
      {"internal, even when a rule reads it", K::internal, P::reactive, kRule, std::nullopt,
       "internal", "内部变量（不轮询外部设备）", P::reactive, In::none},
      {"calc on a screen", K::calc, P::on_demand, kScreen, std::nullopt, "calc",
       "计算点（随源点实时求值）", P::on_demand, In::none},
      {"system tag: policy auto whatever it says", K::system, P::proactive, kRule, std::nullopt,
       "system", "系统内置运行变量", P::auto_, In::none},
      {"auto, read by a rule", K::io, P::auto_, kRule, std::nullopt, "proactive",
       "自动·常采（报警引用）", P::auto_, In::proactive},
      {"proactive, recorded by a group", K::io, P::proactive, kGroup, std::nullopt, "proactive",
       "强制常采（历史引用）", P::proactive, In::proactive},
      {"reactive, an equipment signal", K::io, P::reactive, kEquipment, std::nullopt, "proactive",
       "被统计引用，自动升为常采", P::reactive, In::proactive},
      {"on_demand, read by a rule", K::io, P::on_demand, kRule, std::nullopt, "proactive",
       "被报警引用，自动升为常采", P::on_demand, In::proactive},
      {"override proactive keeps on_demand", K::io, P::on_demand, kScreen, P::proactive,
       "on_demand", "按需直读（不周期轮询）", P::on_demand, In::on_demand},
      {"override proactive raises reactive", K::io, P::reactive, kScreen, P::proactive, "proactive",
       "通道强制常采", P::reactive, In::proactive},
      {"override proactive raises an unused auto tag", K::io, P::auto_, 0, P::proactive,
       "proactive", "通道强制常采", P::auto_, In::proactive},
      {"proactive, unused", K::io, P::proactive, 0, std::nullopt, "proactive", "强制常采",
       P::proactive, In::proactive},
      {"reactive, unused", K::io, P::reactive, 0, std::nullopt, "reactive", "仅页面可见时采",
       P::reactive, In::reactive},
      {"on_demand on a screen", K::io, P::on_demand, kScreen, std::nullopt, "on_demand",
       "按需直读（不周期轮询）", P::on_demand, In::on_demand},
      {"auto on a screen only", K::io, P::auto_, kScreen, std::nullopt, "reactive",
       "自动·按页采（仅画面引用）", P::auto_, In::reactive},
      {"auto, unused", K::io, P::auto_, 0, std::nullopt, "idle", "未引用（暂不轮询）", P::auto_,
       In::none},
      {"rule and group", K::io, P::auto_, kRule | kGroup, std::nullopt, "proactive",
       "自动·常采（报警/历史引用）", P::auto_, In::proactive},
      {"all three, in fixed order", K::io, P::auto_, kEquipment | kGroup | kRule, std::nullopt,
       "proactive", "自动·常采（报警/历史/统计引用）", P::auto_, In::proactive},
      {"group and equipment", K::io, P::proactive, kEquipment | kGroup | kScreen, std::nullopt,
       "proactive", "强制常采（历史/统计引用）", P::proactive, In::proactive},
      {"override reactive changes nothing", K::io, P::auto_, kScreen, P::reactive, "reactive",
       "自动·按页采（仅画面引用）", P::auto_, In::reactive},
      {"override on_demand changes nothing", K::io, P::auto_, 0, P::on_demand, "idle",
       "未引用（暂不轮询）", P::auto_, In::none},
      {"a reference outranks the override", K::io, P::on_demand, kRule, P::proactive, "proactive",
       "被报警引用，自动升为常采", P::on_demand, In::proactive},
      {"disabled rule, group and equipment add nothing", K::io, P::auto_,
       kRuleOff | kGroupOff | kEquipmentOff, std::nullopt, "idle", "未引用（暂不轮询）", P::auto_,
       In::none},
      {"status tag while a rule is enabled", K::io, P::auto_, kStatus | kOtherRule, std::nullopt,
       "proactive", "自动·常采（设备状态引用）", P::auto_, In::proactive},
      {"status tag while equipment is enabled", K::io, P::reactive, kStatus | kEquipment,
       std::nullopt, "proactive", "被统计引用，自动升为常采", P::reactive, In::proactive},
      {"status tag also read by a rule: no status word", K::io, P::auto_, kStatus | kRule,
       std::nullopt, "proactive", "自动·常采（报警引用）", P::auto_, In::proactive},
      {"status tag with nothing enabled is a screen tag", K::io, P::auto_, kStatus | kRuleOff,
       std::nullopt, "reactive", "自动·按页采（仅画面引用）", P::auto_, In::reactive},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const CollectModePlan plan = row_project(row.kind, row.policy, row.refs, row.override_).plan();
    // Stops the row here when "T" has no decision, since at() below would throw instead of
    // reporting which check failed.
    ASSERT_TRUE(plan.decisions.contains("T"));
    const TagCollectDecision& d = plan.decisions.at("T");
    EXPECT_EQ(d.effective, row.effective);
    EXPECT_EQ(d.reason, row.reason);
    EXPECT_EQ(d.mode, row.mode);
    EXPECT_EQ(membership(plan, "T"), row.in);
    // Only io tags and other planned names are placed on a channel.
    if (row.kind == K::io) {
      // Being idle does not remove the channel: the unused auto tag is in no set and is still
      // placed on "plc".
      EXPECT_EQ(plan.tag_channels.at("T"), "plc");
    } else {
      EXPECT_FALSE(plan.tag_channels.contains("T"));
    }
  }
}

// The initialiser follows the field order effective, reason, mode, while the written record puts
// mode first. The comparison is on text, so a change in the order of keys fails here.
TEST(PlanCollectModes, DecisionKeysComePolicyFirst) {
  const TagCollectDecision d{"proactive", "被报警引用，自动升为常采", CollectPolicy::on_demand};
  EXPECT_EQ(quarn_core::record::to_compact(d),
            R"({"mode":"on_demand","effective":"proactive","reason":"被报警引用，自动升为常采"})");
}

// Calls the walk directly, without a plan around it, so its handling of names and formulas is
// tested apart from policies and channels.
TEST(CalcDependencies, WalksFormulas) {
  // "Loop1" and "Loop2" name each other, and "Broken" stops after an operator. "S" is a system tag
  // in the table, whereas "System_Time" is missing from it and can be recognised by its prefix
  // alone.
  const std::vector<TagDef> table = {
      tag("A"),
      tag("B"),
      tag("I", TagKind::internal),
      tag("S", TagKind::system),
      calc("Sum", "A + B"),
      calc("C1", "A * 2"),
      calc("C2", "C1 + 1"),
      calc("C3", "C2 / 3"),
      calc("Loop1", "Loop2 + A"),
      calc("Loop2", "Loop1 + B"),
      calc("Broken", "A +"),
      calc("WithInternal", "I + S + B"),
      calc("WithClock", "System_Time + A"),
  };
  const auto index = index_tags(table);
  // C3 is followed through C2 and C1 down to A, and the calculated names on the way do not appear
  // in the result. Loop1 leads to Loop2 and A, Loop2 back to Loop1 and to B, so the walk ends with
  // A and B. In the last row "A " is trimmed before the lookup, while "sum" does not match "Sum"
  // and is kept as an unknown name.
  const struct {
    const char* name;
    std::vector<std::string> names;
    Names want;
  } rows[] = {
      {"io tags kept", {"B", "A"}, {"A", "B"}},
      {"trimmed, empties and repeats skipped", {" A ", "", "  ", "A", "B\t"}, {"A", "B"}},
      {"internal and system tags dropped", {"I", "S"}, {}},
      {"calc expanded, itself dropped", {"Sum"}, {"A", "B"}},
      {"nested three deep reaches the bottom", {"C3"}, {"A"}},
      {"a cycle between formulas ends", {"Loop1"}, {"A", "B"}},
      {"a formula that does not parse adds nothing", {"Broken"}, {}},
      {"internal and system inside a formula dropped", {"WithInternal"}, {"B"}},
      {"unknown System_ names dropped, inside formulas too", {"WithClock", "System_Date"}, {"A"}},
      {"unknown names kept; the prefix is case-sensitive",
       {"Ghost", "system_time", "System", "System_"},
       {"Ghost", "System", "system_time"}},
      {"names are looked up exactly", {"sum", "A "}, {"A", "sum"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(calc_dependencies(row.names, index), row.want);
  }
}

// A rule on a calculated tag can only be evaluated from fresh sources, so the reference passes
// through "Sum" to A and B. Both are raised, each with the reason text of its own policy.
TEST(PlanCollectModes, RuleOnCalcTagRaisesItsSources) {
  Project p;
  p.tags = {tag("A", TagKind::io, CollectPolicy::reactive), tag("B"), calc("Sum", "A + B"),
            tag("C")};
  p.rules = {rule_on("r1", "Sum")};
  p.screens = {ScreenBuilder("s1").unit("u1", "泵", {"Sum", "C"})};
  const CollectModePlan plan = p.plan();
  EXPECT_EQ(plan.proactive_tags, (Names{"A", "B"}));
  EXPECT_EQ(plan.decisions.at("A").reason, "被报警引用，自动升为常采");
  EXPECT_EQ(plan.decisions.at("B").reason, "自动·常采（报警引用）");
  EXPECT_EQ(plan.decisions.at("Sum").effective, "calc");
  EXPECT_FALSE(plan.tag_channels.contains("Sum"));
  // The set for a screen lists what has to be read for it: "Sum" is replaced by A and B, and C
  // stands for itself. A tag stays listed here even when it is already proactive.
  EXPECT_EQ(plan.screen_tags.at("s1"), (Names{"A", "B", "C"}));
  // A and B are also on the screen but are left out, because a tag that is read all the time must
  // not be planned a second time as reactive.
  EXPECT_EQ(plan.reactive_tags, (Names{"C"}));
}

// A screen can name a tag that the table lacks. Such a name is planned like a device tag with
// automatic policy and goes to the default channel, here "plc1" because the simulator ahead of it
// is skipped.
TEST(PlanCollectModes, NamesOutsideTheTable) {
  Project p;
  p.config.channels = {mode_channel("sim1", ChannelKind::sim), mode_channel("plc1")};
  p.screens = {ScreenBuilder("s1").unit("u1", "泵", {"Ghost", "System_Time", "system_time"})};
  const CollectModePlan plan = p.plan();
  for (const char* name : {"Ghost", "system_time"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(plan.tag_channels.at(name), "plc1");
    EXPECT_EQ(plan.decisions.at(name),
              (TagCollectDecision{"reactive", "自动·按页采（仅画面引用）", CollectPolicy::auto_}));
  }
  // The "System_" prefix marks a built-in name that no channel can supply, so it gets no decision.
  // The lower-case spelling lacks the prefix and is treated as a plain unknown tag.
  EXPECT_FALSE(plan.decisions.contains("System_Time"));
  EXPECT_FALSE(plan.tag_channels.contains("System_Time"));
  EXPECT_EQ(plan.screen_tags.at("s1"), (Names{"Ghost", "system_time"}));
}

// The channel is checked twice, by its id and by its effect. The tag is reactive and "plc2" forces
// reading, so the reason shows whose override was applied.
TEST(PlanCollectModes, ChannelOfATag) {
  Project p;
  ChannelConfig forced = mode_channel("plc2");
  forced.collect_mode_override = CollectPolicy::proactive;
  // The default channel is the first enabled one that is not a simulator.
  p.config.channels = {mode_channel("sim1", ChannelKind::sim), mode_channel("plc1"), forced};
  // A simulator is never picked as the default while "plc1" is there, yet the last row shows that
  // naming it outright is respected.
  const struct {
    const char* name;
    const char* channel_id;
    const char* want;
    const char* reason;  // a reactive tag on the forced channel is always read
  } rows[] = {
      {"exact id", "plc2", "plc2", "通道强制常采"},
      {"blanks around the id are trimmed", " plc2\t", "plc2", "通道强制常采"},
      {"a deleted channel goes to the default", "gone", "plc1", "仅页面可见时采"},
      {"ids differ in case: the default", "PLC2", "plc1", "仅页面可见时采"},
      {"no channel named", "", "plc1", "仅页面可见时采"},
      {"a simulator channel named", "sim1", "sim1", "仅页面可见时采"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TagDef t = tag("T", TagKind::io, CollectPolicy::reactive);
    t.channel_id = row.channel_id;
    // Replaces the tag from the row before; the channels stay the same for all rows.
    p.tags = {t};
    const CollectModePlan plan = p.plan();
    EXPECT_EQ(plan.tag_channels.at("T"), row.want);
    EXPECT_EQ(plan.decisions.at("T").reason, row.reason);
  }
}

// With no channels configured the planner still names one, "default_sim", so an io tag has a
// channel id in either case.
TEST(PlanCollectModes, DefaultChannelWithoutConfiguredChannels) {
  Project p;
  p.tags = {tag("T")};
  EXPECT_EQ(p.plan().tag_channels.at("T"), "default_sim");
}

// Covers two screens with the same id, a calculated tag on a screen, and a unit whose one
// reference is its status tag.
TEST(PlanCollectModes, ScreenTags) {
  Project p;
  p.tags = {tag("A"), tag("B"), calc("Sum", "A + B"), tag("D"), tag("E")};
  p.screens = {
      ScreenBuilder("s1").unit("u1", "泵", {"Sum", "D"}),
      ScreenBuilder("s2").unit("u1", "阀", {"E"}),
      status_screen("s1", "E"),
  };
  const CollectModePlan plan = p.plan();
  // The later s1 replaces the earlier one, whose tags are still screen tags.
  EXPECT_EQ(plan.screen_tags.size(), 2u);
  // The replacement shows nothing but a status tag, so this also proves that status tags belong to
  // the set of a screen.
  EXPECT_EQ(plan.screen_tags.at("s1"), (Names{"E"}));
  EXPECT_EQ(plan.screen_tags.at("s2"), (Names{"E"}));
  // The reactive set is gathered from all screens and not from the map by id, so A, B and D from
  // the replaced "s1" remain in it. E is there once although two screens use it.
  EXPECT_EQ(plan.reactive_tags, (Names{"A", "B", "D", "E"}));
}

// The fallback channel is used only to place tags. With none to place, it must not leave an entry
// of its own.
TEST(PlanCollectModes, EmptyProject) {
  const CollectModePlan plan = Project{}.plan();
  EXPECT_TRUE(plan.decisions.empty());
  EXPECT_TRUE(plan.tag_channels.empty());
  EXPECT_TRUE(plan.screen_tags.empty());
}

}  // namespace
