// Which names one single-gateway read asks for, over small projects: what
// the screens, enabled rules, groups and equipment reference, io tags reached
// through formulas, and what is never requested.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/runtime/legacy_read_set.hpp"
#include "support/project_dir.hpp"

namespace {

using halvane::runtime::AlarmRules;
using halvane::runtime::CalcNames;
using halvane::runtime::HistoryGroups;
using halvane::runtime::legacy_read_set;
using halvane_test::ScreenBuilder;
using quarn_core::oee::OeeProjectConfig;
using quarn_core::screen::Screen;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;

// Sets only the name, so the kind keeps its default. read() below must not see that default as
// calc, or these tags would be handled as formulas instead of being requested themselves.
TagDef io_def(std::string name) { return TagDef{.name = std::move(name)}; }
TagDef calc_def(std::string name, std::string formula) {
  return TagDef{.name = std::move(name), .kind = TagKind::calc, .expression = std::move(formula)};
}

// One project as legacy_read_set sees it. The tag table starts with five plain tags, and a case
// adds only what it tests, so a name in the result comes from a reference and not from merely
// being in the table.
struct ReadSetProject {
  std::vector<Screen> screens;
  std::vector<TagDef> tags = {io_def("T1"), io_def("T2"), io_def("T3"), io_def("Run"), io_def("Status")};
  std::optional<AlarmRules> rules;
  std::optional<HistoryGroups> groups;
  std::optional<OeeProjectConfig> oee;

  [[nodiscard]] std::vector<std::string> read() const {
    CalcNames calc_names;
    for (const auto& tag : tags)
      if (tag.kind == TagKind::calc) calc_names.insert(tag.name);
    // An unset optional is passed as a null pointer, meaning the project has no such section. The
    // pointers refer into this object, which outlives the call.
    return legacy_read_set(screens, tags, calc_names, rules ? &*rules : nullptr,
                           groups ? &*groups : nullptr, oee ? &*oee : nullptr);
  }
};

quarn_core::alarm::AlarmRule rule(std::string tag, bool enabled,
                                  std::vector<std::string> snapshot = {}) {
  quarn_core::alarm::AlarmRule r;
  r.tag = std::move(tag);
  r.enabled = enabled;
  r.snapshot_tags = std::move(snapshot);
  return r;
}

struct ReadCase {
  const char* name;
  ReadSetProject project;
  std::vector<std::string> read;
};

class LegacyReadSet : public testing::TestWithParam<ReadCase> {};

TEST_P(LegacyReadSet, AsksForWhatIsReferenced) {
  EXPECT_EQ(GetParam().project.read(), GetParam().read);
}

ReadSetProject with_screen(ReadSetProject p, Screen screen) {
  p.screens.push_back(std::move(screen));
  return p;
}

ReadSetProject rules_only() {
  ReadSetProject p;
  p.rules = AlarmRules{rule("T2", true), rule("T3", false)};
  return p;
}

// The screen shows C1, which leads to T1 and C2, and C2 leads to T3 and back to C1. The walk has
// to stop at a name it has already visited. The calc names themselves are not requested, and T2 is
// absent because the formula "T2 +" does not parse.
ReadSetProject formulas() {
  ReadSetProject p;
  p.tags.push_back(calc_def("C1", "C2 + T1"));
  p.tags.push_back(calc_def("C2", "T3 * 2 + C1"));  // a cycle back to C1
  p.tags.push_back(calc_def("Bad", "T2 +"));
  p.screens.push_back(ScreenBuilder("s1").unit("u1", "U1", {"C1", "Bad"}));
  return p;
}

ReadSetProject trimmed() {
  ReadSetProject p;
  p.screens.push_back(ScreenBuilder("s1").unit("u1", "U1", {" T1 "}));
  // Missing is not in the tag table, so it is not requested, yet the snapshot tag of the same rule
  // still is.
  p.rules = AlarmRules{rule("Missing", true, {" T2 "})};
  p.groups = HistoryGroups{quarn_core::history::HistoryGroup{}};
  p.groups->front().tags = {" T3 "};
  return p;
}

ReadSetProject unit_and_equipment() {
  ReadSetProject p;
  Screen screen = ScreenBuilder("s1").unit("u1", "U1");
  screen.units.front().status_tag = " Status";
  p.screens.push_back(std::move(screen));
  p.oee = OeeProjectConfig{};
  p.oee->equipments.resize(2);
  p.oee->equipments[0].run_tag = "Run";
  // Disabling this equipment keeps its stop tag T1 out of the result, while the first one, left at
  // its default, contributes Run.
  p.oee->equipments[1].enabled = false;
  p.oee->equipments[1].stop_tag = "T1";
  return p;
}

// The lists are compared as ordered vectors, so each expected list must be ascending: points T3,
// T1 give T1, T3. Case names become test name suffixes and must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyReadSet,
    testing::Values(
        ReadCase{"Empty", ReadSetProject{}, {}},
        ReadCase{"ScreenPointsAscending",
                 with_screen(ReadSetProject{}, ScreenBuilder("s1").unit("u1", "U1", {"T3", "T1"})),
                 {"T1", "T3"}},
        ReadCase{"EnabledRuleOnly", rules_only(), {"T2"}},
        ReadCase{"IoTagsThroughFormulas", formulas(), {"T1", "T3"}},
        ReadCase{"NamesTrimmed", trimmed(), {"T1", "T2", "T3"}},
        ReadCase{"UnitStatusAndEnabledEquipment", unit_and_equipment(), {"Run", "Status"}}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

}  // namespace
