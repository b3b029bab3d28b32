/*
 * Checks the rules for archive groups that need no database: the field limits with their messages,
 * the making of a new group id from a name, and the default group built from a tag table. The
 * validation tests start from one group that passes and change it, so the messages that come back
 * belong to the change. The id tests run on a fixed clock because the time becomes part of the id
 * once the numbered suffixes are used up. The last test joins two of the parts by passing the
 * default group through the validation.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <vector>

#include "history/history_store/default_groups.hpp"
#include "support/manual_clock.hpp"
#include "support/text_cases.hpp"

namespace {

using namespace quarn_history::history_store;
using quarn_core::history::HistoryGroup;
using quarn_core::history::HistoryMode;
using quarn_core::tag_table::DataType;
using quarn_core::tag_table::TagDef;

// Sets just the id, the name and one tag. The remaining fields keep the defaults of HistoryGroup,
// so these tests also rely on those defaults lying inside the limits.
HistoryGroup valid_group() {
  HistoryGroup g;
  g.id = "grp_a";
  g.name = "锅炉";
  g.tags = {"t1"};
  return g;
}

using halvane_test::repeat;

TEST(HistoryGroupChecks, EveryFailingCheckInOrder) {
  HistoryGroup g = valid_group();
  g.name = repeat("x", 81);
  g.interval_sec = 0;
  g.deadband = -1;
  g.min_interval_sec = 3601;
  g.heartbeat_sec = 4;
  g.retention_days = 3651;
  // t1 is known, the padded entry is trimmed before the lookup and named as u1 in its message, and
  // the two blank entries are skipped without one. That leaves two messages, in the order of the
  // list and after those for the fields.
  g.tags = {"t1", " u1 ", "", "  ", "u2"};
  const std::vector<std::string> want = {
      "归档组名称不能超过 80 个字符",       "定时记录间隔需在 1 秒至 86400 秒之间",
      "变化死区必须为大于等于 0 的有效数字", "最小记录间隔不能超过 3600 秒",
      "心跳最大间隔需在 5 秒至 86400 秒之间", "历史保留天数需在 1 天至 3650 天之间",
      "归档变量「u1」不在点表中",            "归档变量「u2」不在点表中"};
  EXPECT_EQ(validate_history_group(g, {"t1"}), want);
}

TEST(HistoryGroupChecks, FieldBounds) {
  struct Row {
    const char* what;
    // A function pointer, so each lambda works on the group it is handed and captures nothing.
    void (*change)(HistoryGroup&);
    std::vector<std::string> want;
  };
  const std::vector<std::string> none;
  // Lengths count characters and not bytes: 80 times 炉 is 240 bytes in UTF-8 and still fits.
  // Padding, including the wide space U+3000, is removed before counting. The heartbeat is checked
  // in periodic groups too, and -0.0 passes because it compares equal to 0, while NaN and infinity
  // do not.
  const Row rows[] = {
      {"80 Chinese characters", [](HistoryGroup& g) { g.name = repeat("炉", 80); }, none},
      {"81 Chinese characters", [](HistoryGroup& g) { g.name = repeat("炉", 81); },
       {"归档组名称不能超过 80 个字符"}},
      {"80 characters padded", [](HistoryGroup& g) { g.name = "\u3000" + repeat("炉", 80) + " "; },
       none},
      {"blank name", [](HistoryGroup& g) { g.name = " \u3000\t "; }, {"归档组名称不能为空"}},
      {"interval 1", [](HistoryGroup& g) { g.interval_sec = 1; }, none},
      {"interval 86401", [](HistoryGroup& g) { g.interval_sec = 86401; },
       {"定时记录间隔需在 1 秒至 86400 秒之间"}},
      {"deadband -0.0", [](HistoryGroup& g) { g.deadband = -0.0; }, none},
      {"deadband 0", [](HistoryGroup& g) { g.deadband = 0; }, none},
      {"deadband -0.0001", [](HistoryGroup& g) { g.deadband = -0.0001; },
       {"变化死区必须为大于等于 0 的有效数字"}},
      {"deadband NaN", [](HistoryGroup& g) { g.deadband = std::nan(""); },
       {"变化死区必须为大于等于 0 的有效数字"}},
      {"deadband infinite", [](HistoryGroup& g) { g.deadband = HUGE_VAL; },
       {"变化死区必须为大于等于 0 的有效数字"}},
      {"min interval 0", [](HistoryGroup& g) { g.min_interval_sec = 0; }, none},
      {"min interval 3600", [](HistoryGroup& g) { g.min_interval_sec = 3600; }, none},
      {"heartbeat 5 in a periodic group",
       [](HistoryGroup& g) {
         g.mode = HistoryMode::periodic;
         g.heartbeat_sec = 5;
       },
       none},
      {"heartbeat 4 in a periodic group",
       [](HistoryGroup& g) {
         g.mode = HistoryMode::periodic;
         g.heartbeat_sec = 4;
       },
       {"心跳最大间隔需在 5 秒至 86400 秒之间"}},
      {"heartbeat 86401", [](HistoryGroup& g) { g.heartbeat_sec = 86401; },
       {"心跳最大间隔需在 5 秒至 86400 秒之间"}},
      {"retention 3650", [](HistoryGroup& g) { g.retention_days = 3650; }, none},
      {"retention 0", [](HistoryGroup& g) { g.retention_days = 0; },
       {"历史保留天数需在 1 天至 3650 天之间"}},
      {"padded known tag and blank entries",
       [](HistoryGroup& g) { g.tags = {" t1\u3000", "", "  "}; }, none},
      {"no tags", [](HistoryGroup& g) { g.tags.clear(); }, none},
  };
  for (const auto& r : rows) {
    HistoryGroup g = valid_group();
    r.change(g);
    // The whole list is compared, so a case also fails if its change sets off a second message.
    EXPECT_EQ(validate_history_group(g, {"t1"}), r.want) << r.what;
  }
}

TEST(HistoryGroupChecks, EmptyTagSetSkipsTheTagCheck) {
  HistoryGroup g = valid_group();
  g.tags = {"nowhere", "else"};
  // An empty set means there is nothing to check against, not that each tag is unknown.
  EXPECT_TRUE(validate_history_group(g, {}).empty());
  EXPECT_EQ(validate_history_group(g, {"t1"}).size(), 2U);
}

TEST(HistoryGroupIds, SlugsAndSuffixes) {
  const halvane_test::ManualClock clock(1'700'000'000'999);
  struct Row {
    std::string name;
    TextSet existing;
    std::string want;
  };
  // Takes the plain id and the suffixes 2 to 999, which leaves only the form with the clock's
  // seconds.
  TextSet all_hist = {"grp_hist"};
  for (int n = 2; n <= 999; ++n) all_hist.insert(fmt::format("grp_hist_{}", n));
  // The name is reduced to ASCII letters and digits in lower case and cut to 24 characters, so the
  // 30 letters end at x. If nothing is left, hist is used. The suffix starts at 2 and is added
  // only when the plain id is taken, so an existing grp_abc9_2 does not matter to grp_abc9. In the
  // last row 1'700'000'000'999 ms becomes 1700000000 s.
  const Row rows[] = {
      {"Boiler Line 2", {}, "grp_boilerline2"},
      {"锅炉线", {}, "grp_hist"},
      {"锅炉线", {"grp_hist"}, "grp_hist_2"},
      {"锅炉线", {"grp_hist", "grp_hist_2"}, "grp_hist_3"},
      {"", {}, "grp_hist"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcd", {}, "grp_abcdefghijklmnopqrstuvwx"},
      {"a-b_c 锅9", {"grp_abc9_2"}, "grp_abc9"},
      {"x", all_hist, "grp_x"},
      {"锅炉", all_hist, "grp_hist_1700000000"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(generate_history_group_id(r.name, r.existing, clock), r.want) << r.name;
}

TEST(HistoryGroupIds, ClockFallbackFloorsBeforeTheEpoch) {
  const halvane_test::ManualClock clock(-1);
  TextSet taken = {"grp_a"};
  for (int n = 2; n <= 999; ++n) taken.insert(fmt::format("grp_a_{}", n));
  // One millisecond before the epoch is second -1 when rounded down. Integer division in C++
  // rounds towards zero and would give 0.
  EXPECT_EQ(generate_history_group_id("a", taken, clock), "grp_a_-1");
}

TagDef tag(std::string name, DataType type) {
  TagDef t;
  t.name = std::move(name);
  t.data_type = type;
  return t;
}

TEST(HistoryGroupSeeding, OneGroupOverTheTagsThatAreNotTexts) {
  EXPECT_TRUE(seed_default_history_groups({}).empty());
  EXPECT_TRUE(seed_default_history_groups({tag("s1", DataType::string), tag("s2", DataType::string)})
                  .empty());

  const auto groups = seed_default_history_groups({tag("b", DataType::bool_),
                                                   tag("s", DataType::string),
                                                   tag("a", DataType::float_),
                                                   tag("i", DataType::int_)});
  ASSERT_EQ(groups.size(), 1U);
  HistoryGroup want;
  want.id = "grp_core_process";
  want.name = "核心工艺变量归档";
  want.enabled = true;
  want.mode = HistoryMode::on_change;
  want.interval_sec = 60;
  want.deadband = 0.05;
  want.min_interval_sec = 5;
  want.heartbeat_sec = 300;
  want.retention_days = 90;
  // The string tag is left out and the others keep the order of the tag table; they are not
  // sorted.
  want.tags = {"b", "a", "i"};
  EXPECT_EQ(groups[0], want);
  EXPECT_TRUE(validate_history_group(groups[0], {"a", "b", "i", "s"}).empty());
}

}  // namespace
