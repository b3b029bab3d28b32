// The save check of the equipment-statistics configuration: which messages,
// in which order, with which names in them.

#include "history/oee_store/config_check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using quarn_core::oee::EquipmentOeeConfig;
using quarn_core::oee::OeeProjectConfig;
using quarn_core::oee::ShiftDef;
using quarn_history::oee_store::validate_oee_config;
using Messages = std::vector<std::string>;

// Every ordered comparison with NaN is false, so a range check that only looks for value < 0 or
// value > 1440 would let it through. The NaN case below guards against that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A valid entry that the cases copy and then break in one place. Fields not set here keep their
// defaults, which must pass the check, or the cases expecting no message would fail. Its screen
// and unit give the key s1/u1 seen in the duplicate message.
EquipmentOeeConfig press() {
  EquipmentOeeConfig e;
  e.id = "s1/u1";
  e.screen_id = "s1";
  e.unit_id = "u1";
  e.device_name = "冲压机";
  return e;
}

// The default configuration (two valid shifts, 180 days) with one change.
OeeProjectConfig with(const std::function<void(OeeProjectConfig&)>& change) {
  // Each call starts from a fresh default configuration, so no case sees the changes of another.
  OeeProjectConfig c;
  change(c);
  return c;
}

TEST(ValidateOeeConfig, MessagesInOrder) {
  // The whole message list is compared, so a missing, extra or reordered message fails the case.
  const struct {
    const char* name;
    OeeProjectConfig config;
    Messages expected;
  } cases[] = {
      {"defaults pass", OeeProjectConfig{}, {}},
      {"no shifts, then the retention", with([](auto& c) {
         c.shifts.clear();
         c.retention_days = 5;
       }),
       {"至少需要配置 1 个班次", "设备状态统计保留天数需在 7 至 3650 天之间"}},
      {"blank and duplicate ids; a blank name names the id", with([](auto& c) {
         // Shift fields are id, name, start, end. Ids are trimmed before they are compared, so "
         // a" collides with "a", yet the message quotes it untrimmed. The ideographic space U+3000
         // counts as blank. All four shifts cover the same hours, and no message results from
         // that.
         c.shifts = {{" ", "早班", "08:00", "12:00"},
                     {"a", "甲", "08:00", "12:00"},
                     {" a", "乙", "08:00", "12:00"},
                     {"b", "\u3000", "08:00", "12:00"}};
       }),
       {"班次 ID 不能为空", "班次 ID「 a」重复", "班次「b」名称不能为空"}},
      {"the time messages name the shift's name", with([](auto& c) {
         // "8:5" gets no message, so single digits are accepted although the text asks for HH:MM.
         // "24:00" and "12:60" are each just past the last valid hour or minute, and full-width
         // digits are refused. The ids x, y and z never appear, because a shift with a name is
         // reported by it.
         c.shifts = {{"x", "甲班", "8:5", "24:00"},
                     {"y", "乙班", "99:99", "-1:00"},
                     {"z", "丙班", "８:００", "12:60"}};
       }),
       {"班次「甲班」结束时间格式无效（需 HH:MM）", "班次「乙班」开始时间格式无效（需 HH:MM）",
        "班次「乙班」结束时间格式无效（需 HH:MM）", "班次「丙班」开始时间格式无效（需 HH:MM）",
        "班次「丙班」结束时间格式无效（需 HH:MM）"}},
      {"retention bounds are inclusive", with([](auto& c) { c.retention_days = 7; }), {}},
      {"3650 passes", with([](auto& c) { c.retention_days = 3650; }), {}},
      {"3651 fails", with([](auto& c) { c.retention_days = 3651; }),
       {"设备状态统计保留天数需在 7 至 3650 天之间"}},
      {"UINT32_MAX fails", with([](auto& c) { c.retention_days = UINT32_MAX; }),
       {"设备状态统计保留天数需在 7 至 3650 天之间"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty second argument is the tag table. With it empty, the tag checks are skipped and
    // only the configuration itself is judged.
    EXPECT_EQ(validate_oee_config(c.config, {}), c.expected);
  }
}

TEST(ValidateOeeConfig, EquipmentNumbersAndKeys) {
  // Applies the change to a copy of the valid entry and makes it the sole equipment, so an
  // expected message can only stem from that change or the defaults.
  const auto one = [](const std::function<void(EquipmentOeeConfig&)>& change) {
    EquipmentOeeConfig e = press();
    change(e);
    return with([&](auto& c) { c.equipments = {e}; });
  };
  const struct {
    const char* name;
    OeeProjectConfig config;
    Messages expected;
  } cases[] = {
      {"1440 minutes pass", one([](auto& e) { e.planned_run_min = 1440.0; }), {}},
      {"-0 minutes pass", one([](auto& e) { e.planned_run_min = -0.0; }), {}},
      {"zero output passes", one([](auto& e) { e.planned_output = 0.0; }), {}},
      {"1440.5 minutes fail", one([](auto& e) { e.planned_run_min = 1440.5; }),
       {"设备「冲压机」单班计划运行时间需在 0..=1440 分钟"}},
      {"negative minutes fail", one([](auto& e) { e.planned_run_min = -1.0; }),
       {"设备「冲压机」单班计划运行时间需在 0..=1440 分钟"}},
      {"cycle 0 fails", one([](auto& e) { e.ideal_cycle_sec = 0.0; }),
       {"设备「冲压机」理论节拍必须大于 0"}},
      {"infinite cycle fails", one([](auto& e) {
         // Infinity is greater than 0, so the sign alone does not decide: the cycle time must be
         // finite too.
         e.ideal_cycle_sec = std::numeric_limits<double>::infinity();
       }),
       {"设备「冲压机」理论节拍必须大于 0"}},
      {"negative output fails", one([](auto& e) { e.planned_output = -1.0; }),
       {"设备「冲压机」计划产量不能为负数"}},
      {"NaN fails all three", one([](auto& e) {
         e.ideal_cycle_sec = kNaN;
         e.planned_run_min = kNaN;
         e.planned_output = kNaN;
       }),
       {"设备「冲压机」理论节拍必须大于 0", "设备「冲压机」单班计划运行时间需在 0..=1440 分钟",
        "设备「冲压机」计划产量不能为负数"}},
      {"missing screen id, the name as it is", one([](auto& e) {
         // A blank id counts as missing, and one message covers both screen and unit. The device
         // name is quoted with its spaces.
         e.screen_id = " ";
         e.device_name = " 冲压机 ";
       }),
       {"设备「 冲压机 」缺少画面 ID 或设备 ID"}},
      {"missing unit id", one([](auto& e) { e.unit_id = ""; }),
       {"设备「冲压机」缺少画面 ID 或设备 ID"}},
      {"a duplicate key, other entry ids notwithstanding", with([](auto& c) {
         // Uniqueness rests on the screen and unit pair, not on the entry's own id. The pair is
         // reported once, for the repeat.
         EquipmentOeeConfig second = press();
         second.id = "other";
         c.equipments = {press(), second};
       }),
       {"设备配置重复：s1/u1"}},
      {"keys are compared untrimmed", with([](auto& c) {
         // "u1 " and "u1" count as two different units here, whereas shift ids are compared after
         // trimming.
         EquipmentOeeConfig second = press();
         second.unit_id = "u1 ";
         c.equipments = {press(), second};
       }),
       {}},
      {"disabled entries are checked too", one([](auto& e) {
         e.enabled = false;
         e.ideal_cycle_sec = -3.0;
       }),
       {"设备「冲压机」理论节拍必须大于 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_oee_config(c.config, {}), c.expected);
  }
}

TEST(ValidateOeeConfig, TagsAreCheckedOnlyAgainstANonEmptyTable) {
  EquipmentOeeConfig e = press();
  e.run_tag = "RUN";
  // The spaces are trimmed before the lookup and in the message, which therefore reads STOP.
  // Device names and shift ids are quoted untrimmed.
  e.stop_tag = " STOP ";
  e.alarm_tag = "  ";  // blank: not checked
  e.output_tag = "COUNT";
  e.reject_tag = "NG";
  const OeeProjectConfig config = with([&](auto& c) { c.equipments = {e}; });

  EXPECT_EQ(validate_oee_config(config, {}), Messages{});
  // RUN and COUNT are found, so only the stop and reject tags are reported, in the fixed order
  // run, stop, output, reject.
  EXPECT_EQ(validate_oee_config(config, {"RUN", "COUNT"}),
            (Messages{"设备「冲压机」的停机信号点「STOP」不在点表中",
                      "设备「冲压机」的不良数点「NG」不在点表中"}));
  EXPECT_EQ(validate_oee_config(config, {"OTHER"}),
            (Messages{"设备「冲压机」的运行信号点「RUN」不在点表中",
                      "设备「冲压机」的停机信号点「STOP」不在点表中",
                      "设备「冲压机」的产量计数器点「COUNT」不在点表中",
                      "设备「冲压机」的不良数点「NG」不在点表中"}));
  // An untagged signal is fine; trimming applies to the lookup.
  EXPECT_EQ(validate_oee_config(config, {"RUN", "STOP", "COUNT", "NG"}), Messages{});
}

TEST(ValidateOeeConfig, EveryProblemOfOneEntryAfterTheShiftsAndRetention) {
  EquipmentOeeConfig e = press();
  e.screen_id = "";
  e.ideal_cycle_sec = 0.0;
  e.planned_run_min = 2000.0;
  e.planned_output = -5.0;
  e.run_tag = "GONE";
  const OeeProjectConfig config = with([&](auto& c) {
    // With id and name both blank, the name message falls back to the id and quotes nothing: 「」.
    // The valid start time adds no message, the end "x" does.
    c.shifts = {{"", "", "08:00", "x"}};
    c.retention_days = 0;
    c.equipments = {e};
  });
  // No problem hides a later one: the missing screen id does not end the checks of that entry.
  // Shift messages come first, then retention, then the equipment's ids, cycle, minutes, output
  // and tags. The table holds one unrelated tag, because an empty one would drop the last message.
  EXPECT_EQ(validate_oee_config(config, {"KNOWN"}),
            (Messages{"班次 ID 不能为空", "班次「」名称不能为空",
                      "班次「」结束时间格式无效（需 HH:MM）",
                      "设备状态统计保留天数需在 7 至 3650 天之间",
                      "设备「冲压机」缺少画面 ID 或设备 ID", "设备「冲压机」理论节拍必须大于 0",
                      "设备「冲压机」单班计划运行时间需在 0..=1440 分钟",
                      "设备「冲压机」计划产量不能为负数",
                      "设备「冲压机」的运行信号点「GONE」不在点表中"}));
}

}  // namespace
