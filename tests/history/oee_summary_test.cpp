/*
 * Fills statistics structs by hand, turns them into JSON values with record::to_value and compares
 * the compact text or single members. No statistics are computed here: the figures are inputs, and
 * what is pinned is the written form. That covers member names and their byte order, integers
 * against decimals, null for absent or NaN figures, and the one field that is not written. A
 * renamed or added field therefore shows up as a changed string.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/record/write.hpp"
#include "history/oee_store/summary.hpp"

namespace {

namespace json = quarn_core::json;
namespace record = quarn_core::record;
using namespace quarn_history::oee_store;

// Keeps the object's own order, so comparing with a vector checks the order of the members as well
// as their names.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  return keys;
}

// performance and achievement_rate are left unset, as there is no output counter to work them out
// from. The figures agree with each other: the seven state times add up to 4405 with offline at
// -5, and 3600 / 4405 is about 0.8172.
OeeEquipmentStat press_without_counter() {
  OeeEquipmentStat s;
  s.equipment_id = "line1/press";
  s.screen_id = "line1";
  s.unit_id = "press";
  s.device_name = "冲压机";
  s.shift_date = "2024-03-15";
  s.shift_id = "day";
  s.shift_name = "白班";
  s.current_status = "run";
  s.run_sec = 3600;
  s.stop_sec = 600;
  s.alarm_sec = 120;
  s.standby_sec = 60;
  s.changeover_sec = 30;
  s.maint_sec = 0;
  // A negative time must be written as it is, not raised to 0.
  s.offline_sec = -5;
  s.total_sec = 4405;
  s.alarm_count = 2;
  s.planned_run_sec = 43200;
  s.ideal_cycle_sec = 1.5;
  s.availability = 0.8172;
  s.quality_rate = 1.0;
  s.oee = 0.8172;
  return s;
}

// Members are sorted by bytes, not by declaration, so oee comes before offline_sec. Whole-number
// doubles keep their decimal, as in 0.0, while counts and seconds are written without one. The
// unset rates appear as null instead of being left out.
TEST(OeeSummaryValue, EquipmentRowInByteOrder) {
  const json::Value v = record::to_value(press_without_counter());
  EXPECT_EQ(json::to_compact(v),
            R"({"achievement_rate":null,"actual_output":0.0,"alarm_count":2,"alarm_sec":120,)"
            R"("availability":0.8172,"changeover_sec":30,"current_status":"run",)"
            R"("device_name":"冲压机","equipment_id":"line1/press","good_output":0.0,)"
            R"("has_output_counter":false,"ideal_cycle_sec":1.5,"maint_sec":0,"oee":0.8172,)"
            R"("offline_sec":-5,"performance":null,"planned_output":0.0,"planned_run_sec":43200,)"
            R"("quality_rate":1.0,"reject_output":0.0,"run_sec":3600,"screen_id":"line1",)"
            R"("shift_date":"2024-03-15","shift_id":"day","shift_name":"白班","standby_sec":60,)"
            R"("stop_sec":600,"total_sec":4405,"unit_id":"press"})");

  OeeEquipmentStat counted = press_without_counter();
  counted.has_output_counter = true;
  counted.performance = 0.95;
  counted.achievement_rate = 1.25;  // above plan
  // JSON has no NaN, so the value must arrive as null; the check below asks for null because NaN
  // would not compare equal to itself.
  counted.oee = std::nan("");
  const json::Value c = record::to_value(counted);
  // find gives a pointer that is dereferenced directly, so the member has to be present.
  EXPECT_EQ(*c.as_object().find("performance"), json::Value(0.95));
  EXPECT_EQ(*c.as_object().find("achievement_rate"), json::Value(1.25));
  EXPECT_TRUE(c.as_object().find("oee")->is_null());
}

// alarm_now, total_alarm_sec, the overview's performance, equipments and read_only are not set
// below, so the test also pins their defaults: 0, 0, null, an empty list and true.
TEST(OeeSummaryValue, WholeSummaryTree) {
  OeeSummary s;
  s.date = "2024-03-15";
  s.shift_id = "all";
  s.shift_name = "全天汇总";
  s.screen_id = "all";
  s.shifts = {{"day", "白班", "08:00", "20:00"}};
  s.overview.equipment_count = 1;
  s.overview.running_now = 1;
  s.overview.availability = 0.5;
  s.overview.quality_rate = 0.98;
  // Agrees with the figures around it: 0.5 availability times 0.98 quality is 0.49, and 300 of 400
  // planned pieces gives the 0.75 below.
  s.overview.oee = 0.49;
  s.overview.achievement_rate = 0.75;
  s.overview.total_run_sec = 1800;
  s.overview.total_stop_sec = 1800;
  s.overview.total_output = 300.0;
  s.overview.total_planned_output = 400.0;
  // The designated initializers must follow the declaration order of the struct, so reordering its
  // fields breaks this line.
  s.daily_trend = {{.date = "2024-03-15",
                    .availability = 0.5,
                    .performance = std::nullopt,
                    .quality_rate = 1.0,
                    .oee = 0.5,
                    .run_hours = 0.5,
                    .alarm_hours = 0.0,
                    .actual_output = 300.0,
                    .planned_output = 400.0}};
  OeeSegment seg;
  // Set to a value other than 0 so that a leak into the output would be easy to see.
  seg.id = 42;
  seg.equipment_id = "line1/press";
  seg.screen_id = "line1";
  seg.unit_id = "press";
  seg.device_name = "冲压机";
  seg.status = "stop";
  // The end is 1,800,000 ms later, matching the 1800 seconds below. The time texts are separate
  // inputs, 08:00 and 08:30 in UTC+8, so the result does not depend on the zone of the machine.
  seg.start_ms = 1710460800000;
  seg.end_ms = 1710462600000;
  seg.start_time = "2024-03-15 08:00:00";
  seg.end_time = "2024-03-15 08:30:00";
  seg.duration_sec = 1800;
  seg.shift_date = "2024-03-15";
  seg.shift_id = "day";
  seg.shift_name = "白班";
  s.recent_segments = {seg};

  const json::Value v = record::to_value(s);
  // Checks the full set of top-level members first; the finds below rely on them being there.
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"daily_trend", "date", "equipments", "overview",
                                                  "read_only", "recent_segments", "screen_id",
                                                  "shift_id", "shift_name", "shifts"}));
  const json::Object& o = v.as_object();
  EXPECT_EQ(json::to_compact(*o.find("overview")),
            R"({"achievement_rate":0.75,"alarm_now":0,"availability":0.5,"equipment_count":1,)"
            R"("oee":0.49,"performance":null,"quality_rate":0.98,"running_now":1,)"
            R"("total_alarm_sec":0,"total_output":300.0,"total_planned_output":400.0,)"
            R"("total_run_sec":1800,"total_stop_sec":1800})");
  EXPECT_EQ(json::to_compact(*o.find("daily_trend")),
            R"([{"actual_output":300.0,"alarm_hours":0.0,"availability":0.5,"date":"2024-03-15",)"
            R"("oee":0.5,"performance":null,"planned_output":400.0,"quality_rate":1.0,)"
            R"("run_hours":0.5}])");
  // The row id stays out of the written segment.
  EXPECT_EQ(json::to_compact(*o.find("recent_segments")),
            R"([{"device_name":"冲压机","duration_sec":1800,"end_ms":1710462600000,)"
            R"("end_time":"2024-03-15 08:30:00","equipment_id":"line1/press","screen_id":"line1",)"
            R"("shift_date":"2024-03-15","shift_id":"day","shift_name":"白班",)"
            R"("start_ms":1710460800000,"start_time":"2024-03-15 08:00:00","status":"stop",)"
            R"("unit_id":"press"}])");
  EXPECT_EQ(json::to_compact(*o.find("shifts")),
            R"([{"end_time":"20:00","id":"day","name":"白班","start_time":"08:00"}])");
  // An empty list is still written as an array, so a reader of the JSON need not handle a missing
  // member.
  EXPECT_EQ(json::to_compact(*o.find("equipments")), "[]");
  EXPECT_EQ(*o.find("read_only"), json::Value(true));
  EXPECT_EQ(*o.find("screen_id"), json::Value("all"));
  EXPECT_EQ(*o.find("shift_name"), json::Value("全天汇总"));
}

}  // namespace
