/*
 * Pins small rules and fixed values used by the alarm, shift, equipment and tag table code: clock
 * text to minutes, free text to a severity, two ids to one key, and the defaults. The tests share
 * no state. Default texts are compared exactly, so one changed character fails here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/alarm/rule.hpp"
#include "core/alarm/words.hpp"
#include "core/oee/equipment.hpp"
#include "core/oee/shift.hpp"
#include "core/tag_table/tag_def.hpp"

namespace {

using quarn_core::alarm::AlarmSeverity;
using quarn_core::oee::EquipmentOeeConfig;
using quarn_core::oee::ShiftDef;

// The result is minutes of the day: 8:5 gives 8 * 60 + 5 = 485, and 23:59 gives the largest, 1439.
// Blanks are trimmed around the whole text but not around the colon, and one plus sign may precede
// a part if digits follow.
TEST(ParseHhmm, AcceptsUnsignedPartsWithinTheDay) {
  struct Row {
    std::string in;
    std::optional<std::uint32_t> minutes;
  };
  const Row rows[] = {
      {"00:00", 0},
      {"23:59", 1439},
      {"8:5", 485},
      {"008:0005", 485},
      {"+10:00", 600},
      {"10:+00", 600},
      {" 08:00 ", 480},
      {"\u300008:00\t", 480},
      {"00000000000000000000008:05", 485},  // leading zeros never overflow
      {"24:00", std::nullopt},
      {"12:60", std::nullopt},
      {"0800", std::nullopt},
      {"08-00", std::nullopt},
      {"08:00:00", std::nullopt},
      {"08 : 00", std::nullopt},
      {":30", std::nullopt},
      {"12:", std::nullopt},
      {"-1:00", std::nullopt},
      {"+:30", std::nullopt},
      {"++1:00", std::nullopt},
      {"4294967296:00", std::nullopt},  // beyond u32
      {"4294967295:00", std::nullopt},  // fits u32, but not an hour
      {"", std::nullopt},
      {"\uff10\uff18:00", std::nullopt},  // full-width digits
  };
  for (const auto& r : rows) EXPECT_EQ(ShiftDef::parse_hhmm(r.in), r.minutes) << r.in;
}

// Unknown text is not an error but becomes medium. Trimming covers the ends only, so "hi gh" keeps
// its inner blank and matches no word.
TEST(AlarmSeverityLossy, TrimsLowerCasesAndDefaultsToMedium) {
  struct Row {
    std::string in;
    AlarmSeverity want;
  };
  const Row rows[] = {
      {"CRITICAL", AlarmSeverity::critical}, {" Critical ", AlarmSeverity::critical},
      {"紧急", AlarmSeverity::critical},     {"\u3000紧急\n", AlarmSeverity::critical},
      {"LOW", AlarmSeverity::low},           {" 提示 ", AlarmSeverity::low},
      {"High", AlarmSeverity::high},         {"严重", AlarmSeverity::high},
      {"medium", AlarmSeverity::medium},     {"med", AlarmSeverity::medium},
      {"warning", AlarmSeverity::medium},    {"一般", AlarmSeverity::medium},
      {"", AlarmSeverity::medium},           {"   ", AlarmSeverity::medium},
      {"hi gh", AlarmSeverity::medium},      {"criticalx", AlarmSeverity::medium},
  };
  for (const auto& r : rows) EXPECT_EQ(quarn_core::alarm::from_str_lossy(r.in), r.want) << r.in;
}

// The ids are neither trimmed nor escaped, and an empty unit id still leaves the slash. As an id
// may itself hold a slash, the key cannot be split back reliably.
TEST(CanonicalKey, JoinsTheIdsAsStored) {
  struct Row {
    std::string screen_id, unit_id, key;
  };
  const Row rows[] = {
      {"line1", "pump-2", "line1/pump-2"},
      {"line1", "", "line1/"},
      {" line1", "a/b ", " line1/a/b "},
  };
  for (const auto& r : rows) {
    EquipmentOeeConfig e;
    e.screen_id = r.screen_id;
    e.unit_id = r.unit_id;
    EXPECT_EQ(e.canonical_key(), r.key);
  }
}

TEST(SharedDefaults, ExactValues) {
  // The night shift ends at a smaller clock time than it starts: end minus start is 480 - 1200 =
  // -720 minutes until a day is added.
  const std::vector<ShiftDef> shifts{{"day", "白班", "08:00", "20:00"},
                                     {"night", "夜班", "20:00", "08:00"}};
  EXPECT_EQ(quarn_core::oee::default_shifts(), shifts);
  EXPECT_EQ(quarn_core::alarm::default_alarm_group(), "工艺越限");
  // The extra parentheses stop the macro from splitting the braced list at its commas. The order
  // of the words counts in the comparison.
  EXPECT_EQ(
      quarn_core::alarm::default_suppress_statuses(),
      (std::vector<std::string>{"stop", "standby", "changeover", "maint", "fault", "offline"}));
  EXPECT_EQ(quarn_core::tag_table::default_group(), "默认分组");
}

TEST(SharedDefaults, EquipmentMembersDefaultLikeAnAbsentKey) {
  const EquipmentOeeConfig e;
  EXPECT_TRUE(e.enabled);
  EXPECT_FALSE(e.run_tag || e.stop_tag || e.alarm_tag || e.output_tag || e.reject_tag);
  EXPECT_EQ(e.ideal_cycle_sec, 12.0);
  EXPECT_EQ(e.planned_run_min, 660.0);
  EXPECT_EQ(e.planned_output, 2000.0);
}

}  // namespace
