// Equipment entries seeded from the screens' units.

#include "history/oee_store/equipment_seeding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using quarn_core::oee::EquipmentOeeConfig;
using quarn_core::screen::PointDef;
using quarn_core::screen::Screen;
using quarn_core::screen::Unit;
using quarn_history::oee_store::seed_oee_equipments_from_screens;

PointDef point(std::string label, std::string kind, std::optional<std::string> tag) {
  PointDef p;
  // The id is copied from the label here, because the next line moves the label away.
  p.id = label;
  p.label = std::move(label);
  p.kind = std::move(kind);
  p.tag = std::move(tag);
  return p;
}

Unit unit(std::string id, std::vector<PointDef> points = {}) {
  Unit u;
  // The name has to be built before id is moved on the next line, or its prefix could be lost.
  u.name = id + " 设备";
  u.id = std::move(id);
  u.kind = "tank";  // the kind plays no part
  u.points = std::move(points);
  return u;
}

Screen screen(std::string id, std::vector<Unit> units) {
  Screen s;
  s.id = std::move(id);
  s.units = std::move(units);
  return s;
}

// Seeds a single unit with nothing configured and hands back its tag. The size check does not stop
// the function, so the test for an empty list below keeps front() off a list without entries.
std::optional<std::string> output_tag_of(std::vector<PointDef> points) {
  const auto added = seed_oee_equipments_from_screens({screen("s", {unit("u", points)})}, {});
  EXPECT_EQ(added.size(), 1u);
  return added.empty() ? std::nullopt : added.front().output_tag;
}

// The first point that counts as a counter, by the exact kind "count" or by a label holding 产量 or
// 计数, settles the tag even when it has none of its own. An untagged counter followed by 产量 with T5
// therefore gives no tag, not T5. In the T2 case 温度 is passed over because it is no counter.
TEST(SeedOeeEquipments, OutputTagComesFromTheFirstCounterPoint) {
  const struct {
    const char* name;
    std::vector<PointDef> points;
    std::optional<std::string> expected;
  } cases[] = {
      {"no points", {}, std::nullopt},
      {"kind count, trimmed tag", {point("x", "count", " T1 ")}, "T1"},
      {"label with 产量", {point("温度", "analog", "T0"), point("日产量", "analog", "T2")}, "T2"},
      {"label with 计数", {point("计数器", "analog", "T3")}, "T3"},
      {"kind compared exactly", {point("x", "Count", "T4")}, std::nullopt},
      {"first counter untagged decides", {point("x", "count", std::nullopt),
                                          point("产量", "analog", "T5")},
       std::nullopt},
      {"first counter blank-tagged decides", {point("x", "count", "  "),
                                              point("产量", "analog", "T6")},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(output_tag_of(c.points), c.expected);
  }
}

// The whole entry is compared, so a field left unset in expected must keep its default in the
// seeded entry too. The id joins screen and unit as line1/press.
TEST(SeedOeeEquipments, NewEntryHasTheSeedDefaults) {
  const auto added = seed_oee_equipments_from_screens(
      {screen("line1", {unit("press", {point("产量", "count", "P_COUNT")})})}, {});
  EquipmentOeeConfig expected;
  expected.id = "line1/press";
  expected.screen_id = "line1";
  expected.unit_id = "press";
  expected.device_name = "press 设备";
  expected.enabled = true;
  expected.output_tag = "P_COUNT";
  expected.ideal_cycle_sec = 12.0;
  expected.planned_run_min = 660.0;
  expected.planned_output = 2000.0;
  EXPECT_EQ(added, std::vector<EquipmentOeeConfig>{expected});
}

// List order and duplicates are kept, since the test below checks both.
std::vector<std::string> keys_of(const std::vector<EquipmentOeeConfig>& list) {
  std::vector<std::string> keys;
  for (const auto& e : list) keys.push_back(e.canonical_key());
  return keys;
}

// u1 is skipped on s1 but added on s2, because the key joins both ids. u2 stands twice on s1 and
// comes back twice: entries added in one run are not checked against each other. The space in "
// u3" stays in its key.
TEST(SeedOeeEquipments, ConfiguredKeysAreSkippedAndOnlyNewEntriesReturned) {
  const std::vector<Screen> screens = {
      screen("s1", {unit("u1"), unit("u2"), unit("u2")}),
      screen("s2", {unit("u1"), unit(" u3")}),
  };
  EquipmentOeeConfig configured;
  configured.id = "anything";  // keys come from screen and unit ids, never from `id`
  configured.screen_id = "s1";
  configured.unit_id = "u1";

  const auto first = seed_oee_equipments_from_screens(screens, {configured});
  EXPECT_EQ(keys_of(first),
            (std::vector<std::string>{"s1/u2", "s1/u2", "s2/u1", "s2/ u3"}));

  // Once saved, a second run adds nothing.
  std::vector<EquipmentOeeConfig> saved = {configured};
  saved.insert(saved.end(), first.begin(), first.end());
  EXPECT_TRUE(seed_oee_equipments_from_screens(screens, saved).empty());
}

}  // namespace
