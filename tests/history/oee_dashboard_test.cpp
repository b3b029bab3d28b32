// The equipment-statistics dashboard over an in-memory store. Rows are
// inserted directly unless the open segments matter, then the ticks record
// them. Times are Shanghai wall-clock times (UTC+8, no clock changes) with
// the default shifts (day 08:00-20:00, night 20:00-08:00).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/record/write.hpp"
#include "history/oee_store/dashboard.hpp"
#include "history/oee_store/stored_oee_engine.hpp"
#include "support/manual_clock.hpp"
#include "support/time_zone.hpp"
#include "support/time_units.hpp"

namespace {

using quarn_core::oee::EquipmentOeeConfig;
using quarn_core::oee::OeeProjectConfig;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using quarn_core::sqlite::Connection;
using quarn_core::tag_table::LiveValue;
using quarn_core::tag_table::LiveValues;
using quarn_history::oee_store::EngineDeps;
using quarn_history::oee_store::NullOeeEngine;
using quarn_history::oee_store::OeeEquipmentStat;
using quarn_history::oee_store::OeeOverview;
using quarn_history::oee_store::OeeSegment;
using quarn_history::oee_store::OeeSummary;
using quarn_history::oee_store::StoredOeeEngine;
using quarn_history::oee_store::sum_totals;

using halvane_test::kSecMs;
using halvane_test::kMinuteMs;
using halvane_test::kHourMs;
using halvane_test::kDayMs;
// 2024-03-11 08:00 in Shanghai, the start of the day shift.
constexpr std::int64_t kDayStart = 1'710'115'200'000;
// 2024-03-11 15:00: the time of every query unless a test says otherwise.
constexpr std::int64_t kNow = kDayStart + 7 * kHourMs;
// The Shanghai date of both kDayStart and kNow, so a query that falls back to today's date lands
// on the same rows as one that names it.
constexpr const char* kDate = "2024-03-11";
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// The id is built from the screen and unit, so canonical_key() must run after both are set. For
// "s" and "a" it gives "s/a", the key that rows and counters are stored under. The device name
// reads e.unit_id because the parameter has been moved from by then.
EquipmentOeeConfig equipment(std::string screen_id, std::string unit_id) {
  EquipmentOeeConfig e;
  e.screen_id = std::move(screen_id);
  e.unit_id = std::move(unit_id);
  e.id = e.canonical_key();
  e.device_name = "设备" + e.unit_id;
  return e;
}

// The defaults describe a run row of s/a with no length, at 08:00 in the day shift. Tests name
// only the fields they change, with designated initializers, which C++ requires in the order the
// fields are declared here.
struct DashboardRow {
  std::string screen_id = "s";
  std::string unit_id = "a";
  std::string status = "run";
  std::int64_t start_ms = kDayStart;
  std::int64_t end_ms = kDayStart;
  std::string shift_date = kDate;
  std::string shift_id = "day";
  std::string shift_name = "白班";
};

// Keeps the order of the reply, so a comparison checks the sequence of days as well as which days
// are there.
std::vector<std::string> dates(const OeeSummary& s) {
  std::vector<std::string> out;
  for (const auto& d : s.daily_trend) out.push_back(d.date);
  return out;
}

std::vector<std::int64_t> starts(const OeeSummary& s) {
  std::vector<std::int64_t> out;
  for (const auto& seg : s.recent_segments) out.push_back(seg.start_ms);
  return out;
}

// Rows added through add() bypass the engine, so it holds no open segment for them and reports
// their current status as "unknown". Only tick() creates open segments.
class OeeDashboard : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // Replaces the engine, and with it the in-memory database, so each call starts from empty
  // tables. Tests that loop over cases call it again so that one case's rows do not add to the
  // next one's sums. config_ is left as it was.
  void open(EngineDeps deps = {}) {
    auto opened = StoredOeeEngine::in_memory(std::move(deps));
    ASSERT_TRUE(opened) << opened.error().joined();
    engine_ = std::move(*opened);
  }

  // The connection belongs to the current engine, so a reference to it must not be kept across
  // open().
  Connection& db() { return engine_->connection(); }

  // Writes one finished row exactly as given. The equipment id is joined as screen/unit and has to
  // equal an entry's id for the row to count towards that entry. Nothing checks that the shift
  // columns agree with the times, which lets tests place rows freely.
  void add(const DashboardRow& r) {
    // Whole seconds, with a part of a second dropped: 1,999 ms is stored as 1. An end before the
    // start is stored as 0, so a negative duration needs an insert of its own.
    const std::int64_t duration = std::max<std::int64_t>(r.end_ms - r.start_ms, 0) / 1000;
    auto done = db().execute(
        "INSERT INTO equipment_state_segments (equipment_id, screen_id, unit_id, device_name, "
        "status, start_ms, end_ms, duration_sec, shift_date, shift_id, shift_name) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        r.screen_id + "/" + r.unit_id, r.screen_id, r.unit_id, "设备" + r.unit_id, r.status,
        r.start_ms, r.end_ms, duration, r.shift_date, r.shift_id, r.shift_name);
    ASSERT_TRUE(done) << done.error().joined();
  }
  // Consecutive segments of one equipment from 08:00 of the date, in seconds.
  void add_run_stop(std::int64_t run_sec, std::int64_t stop_sec, const std::string& unit = "a",
                    const std::string& date = kDate, const std::string& shift = "day") {
    // A date other than kDate moves the start back by exactly one day, so only 2024-03-10 would
    // match its own times. The shift does not move the start either: a "night" row still begins at
    // 08:00 and differs only in its shift_id.
    const std::int64_t start = kDayStart + (date == kDate ? 0 : -kDayMs);
    add({.unit_id = unit, .status = "run", .start_ms = start, .end_ms = start + run_sec * kSecMs,
         .shift_date = date, .shift_id = shift});
    // The stop begins at the millisecond the run ends. A length of 0 still stores a row, which
    // adds nothing to the sums but can appear among the recent segments.
    add({.unit_id = unit,
         .status = "stop",
         .start_ms = start + run_sec * kSecMs,
         .end_ms = start + (run_sec + stop_sec) * kSecMs,
         .shift_date = date,
         .shift_id = shift});
  }
  // The key is the full equipment id, such as "s/a", not the unit alone. Counters are kept per
  // date and shift, so the date and shift must match the query for them to be seen.
  void add_counts(const std::string& key, double actual, double reject, std::int64_t alarms,
                  const std::string& date = kDate, const std::string& shift = "day") {
    auto done = db().execute(
        "INSERT INTO equipment_shift_counters (shift_date, shift_id, equipment_id, "
        "actual_output, reject_output, alarm_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        date, shift, key, actual, reject, alarms);
    ASSERT_TRUE(done) << done.error().joined();
  }

  // A failure is recorded without ending the test, and an empty summary is returned so that the
  // caller's checks can still run. Tests that expect an error call the engine directly instead.
  OeeSummary query(std::optional<std::string> date = kDate,
                   std::optional<std::string> shift = std::nullopt,
                   std::optional<std::string> screen = std::nullopt, std::int64_t now = kNow) {
    auto got = engine_->query_dashboard(config_, date, shift, screen, now);
    EXPECT_TRUE(got) << got.error().joined();
    return got.value_or(OeeSummary{});
  }
  // The one row of the day shift.
  OeeEquipmentStat day_row(std::int64_t now = kNow) {
    // The function returns a value, so it cannot use the ASSERT macros, which return nothing. An
    // unexpected row count is recorded and an empty row stands in, which avoids calling front() on
    // an empty vector.
    const OeeSummary s = query(kDate, "day", std::nullopt, now);
    EXPECT_EQ(s.equipments.size(), 1u);
    return s.equipments.empty() ? OeeEquipmentStat{} : s.equipments.front();
  }

  // The value reaches an entry only if its run_tag is "run_a". The first tick with true opens a
  // run segment and later ones lengthen its stored row. The status goes back to the caller so that
  // a test can stop on a failed tick.
  quarn_core::Status tick(std::int64_t now, bool running) {
    LiveValues values;
    values.emplace("run_a", LiveValue{"run_a", PointValue(running), PointQuality::good,
                                      "00:00:00", "test"});
    return engine_->record_tick(config_, {}, {}, values, now);
  }

  // Set before the engine exists and restored after it is gone, since members are destroyed in
  // reverse order. Shift boundaries and the written times depend on the zone, so on a machine in
  // another zone the expected texts would differ.
  halvane_test::ScopedTimeZone tz_{"Asia/Shanghai"};
  // Starts with the default shifts, a 12 s ideal cycle per entry, a plan of 660 minutes and 2,000
  // pieces per shift unless a test sets its own.
  OeeProjectConfig config_;
  std::unique_ptr<StoredOeeEngine> engine_;
};

// --- per-equipment figures ------------------------------------------------------

TEST_F(OeeDashboard, FiguresOfOneEquipmentInOneShift) {
  // Availability is run time over the smaller of recorded and planned time: 7200 / 10800 = 0.6667,
  // but 7200 / 7200 = 1 with a plan of 120 minutes. Performance is 12 s x 500 / 7200 = 0.8333 and
  // quality 480 / 500 = 0.96. OEE multiplies the rounded factors: 0.6667 x 1 x 0.98 gives 0.6534,
  // where unrounded ones would give 0.6533. Without a performance figure, OEE is availability
  // times quality.
  const struct {
    const char* name;
    std::int64_t run_sec;
    std::int64_t stop_sec;
    double planned_run_min;
    bool output_tag;
    std::optional<double> counted;  // pieces, with 20 rejects
    double availability;
    std::optional<double> performance;
    double quality_rate;
    double oee;
    bool has_output_counter;
    std::optional<double> achievement_rate;
  } cases[] = {
      {"inside the plan the recorded time is the base", 7200, 3600, 660, false, std::nullopt,
       0.6667, std::nullopt, 1.0, 0.6667, false, std::nullopt},
      {"beyond the plan the plan is the base", 7200, 3600, 120, false, std::nullopt, 1.0,
       std::nullopt, 1.0, 1.0, false, std::nullopt},
      {"counted pieces and rejects", 7200, 3600, 660, true, 500, 0.6667, 0.8333, 0.96, 0.5333,
       true, 0.25},
      {"performance is capped at 1", 7200, 3600, 660, true, 1000, 0.6667, 1.0, 0.98, 0.6534,
       true, 0.5},
      {"an output tag that counted nothing", 7200, 3600, 660, true, std::nullopt, 0.6667, 0.0,
       1.0, 0.0, true, 0.0},
      {"counts without an output tag", 7200, 3600, 660, false, 500, 0.6667, 0.8333, 0.96, 0.5333,
       true, 0.25},
      {"a half at the fourth place goes up", 1, 19999, 660, false, std::nullopt, 0.0001,
       std::nullopt, 1.0, 0.0001, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case; otherwise the run and stop seconds of earlier cases would be
    // summed into this one.
    open();
    EquipmentOeeConfig e = equipment("s", "a");
    e.planned_run_min = c.planned_run_min;
    if (c.output_tag) e.output_tag = "out_a";
    config_.equipments = {e};
    add_run_stop(c.run_sec, c.stop_sec);
    // An unset count stores no counter row at all. With an output tag the equipment still counts
    // as having a counter, so its performance is 0 and not null; without one, performance and
    // achievement stay null.
    if (c.counted) add_counts("s/a", *c.counted, 20, 0);

    const OeeEquipmentStat r = day_row();
    EXPECT_EQ(r.run_sec, c.run_sec);
    EXPECT_EQ(r.stop_sec, c.stop_sec);
    EXPECT_EQ(r.total_sec, c.run_sec + c.stop_sec);
    EXPECT_EQ(r.planned_run_sec, static_cast<std::int64_t>(c.planned_run_min * 60));
    EXPECT_EQ(r.planned_output, 2000.0);
    // Exact comparison works because the figures come rounded to four places. The last case pins
    // the direction: 1 / 20000 is 0.00005 and has to become 0.0001, not 0.
    EXPECT_EQ(r.availability, c.availability);
    EXPECT_EQ(r.performance, c.performance);
    EXPECT_EQ(r.quality_rate, c.quality_rate);
    EXPECT_EQ(r.oee, c.oee);
    EXPECT_EQ(r.has_output_counter, c.has_output_counter);
    // Counted pieces over the plan of the shift: 500 / 2000 = 0.25. Rejects are included, so this
    // is not a share of good pieces.
    EXPECT_EQ(r.achievement_rate, c.achievement_rate);
    EXPECT_EQ(r.actual_output, c.counted.value_or(0));
    EXPECT_EQ(r.good_output, c.counted ? *c.counted - 20 : 0);
  }
}

TEST_F(OeeDashboard, RowsCarryTheEntryAndOnlyEnabledEntriesInOrder) {
  EquipmentOeeConfig off = equipment("s", "off");
  off.enabled = false;
  EquipmentOeeConfig b = equipment("s", "b");
  b.ideal_cycle_sec = 7.5;
  // Neither alphabetical nor by recorded time: b comes before a here, and the reply has to keep
  // that order with the disabled entry dropped from between them.
  config_.equipments = {b, off, equipment("s", "a")};
  // Recorded time for the disabled entry, so its absence from the reply is due to the flag and not
  // to a lack of data.
  add_run_stop(100, 0, "off");
  // These four rows overlap in time on purpose. Durations are summed by status with no check for
  // overlap, and the different lengths of 30, 40, 50 and 60 s show which status each sum came
  // from.
  add({.status = "alarm", .start_ms = kDayStart, .end_ms = kDayStart + 30 * kSecMs});
  add({.status = "maint", .start_ms = kDayStart, .end_ms = kDayStart + 40 * kSecMs});
  add({.status = "offline", .start_ms = kDayStart, .end_ms = kDayStart + 50 * kSecMs});
  add({.status = "mystery", .start_ms = kDayStart, .end_ms = kDayStart + 60 * kSecMs});
  add_counts("s/a", 0, 0, 3);

  const OeeSummary s = query(kDate, "day");
  ASSERT_EQ(s.equipments.size(), 2u);
  const OeeEquipmentStat& first = s.equipments[0];
  EXPECT_EQ(first.equipment_id, "s/b");
  EXPECT_EQ(first.device_name, "设备b");
  EXPECT_EQ(first.ideal_cycle_sec, 7.5);
  EXPECT_EQ(first.total_sec, 0);
  EXPECT_EQ(first.availability, 0.0);  // nothing recorded
  EXPECT_EQ(first.current_status, "unknown");
  const OeeEquipmentStat& second = s.equipments[1];
  EXPECT_EQ(second.equipment_id, "s/a");
  EXPECT_EQ((std::vector<std::int64_t>{second.alarm_sec, second.maint_sec, second.offline_sec}),
            (std::vector<std::int64_t>{30, 40, 50}));
  EXPECT_EQ(second.total_sec, 120);  // a status outside the seven counts nowhere
  EXPECT_EQ(second.alarm_count, 3u);
  EXPECT_EQ((std::vector<std::string>{second.shift_date, second.shift_id, second.shift_name}),
            (std::vector<std::string>{kDate, "day", "白班"}));
}

// The sums are floored at zero before any figure is derived from them. With an output of 0 the
// quality rate is then 1, as for equipment that made nothing, rather than a ratio of negative
// numbers.
TEST_F(OeeDashboard, NegativeSumsCountAsZero) {
  config_.equipments = {equipment("s", "a")};
  // Plain SQL is needed because add() never stores a negative duration. The counter insert names
  // no columns, so its values depend on the column order of the table: date, shift, equipment,
  // output, rejects, alarms.
  ASSERT_TRUE(db().execute_batch(
      "INSERT INTO equipment_state_segments (equipment_id, screen_id, unit_id, device_name, "
      "status, start_ms, end_ms, duration_sec, shift_date, shift_id, shift_name) VALUES "
      "('s/a', 's', 'a', 'x', 'run', 0, 0, -50, '2024-03-11', 'day', 'd');"
      "INSERT INTO equipment_shift_counters VALUES ('2024-03-11', 'day', 's/a', -5, -2, -1);"));
  const OeeEquipmentStat r = day_row();
  EXPECT_EQ(r.run_sec, 0);
  EXPECT_EQ(r.actual_output, 0.0);
  EXPECT_EQ(r.reject_output, 0.0);
  EXPECT_EQ(r.alarm_count, 0u);
  EXPECT_EQ(r.quality_rate, 1.0);
}

// With no shift chosen, the plan per shift is multiplied by the number of configured shifts: 2 x
// 660 min = 79,200 s and 2 x 2,000 pieces. An empty shift list counts as one, so the plan does not
// fall to zero.
TEST_F(OeeDashboard, AWholeDayPlansForEveryShift) {
  const struct {
    const char* name;
    std::vector<quarn_core::oee::ShiftDef> shifts;
    std::int64_t planned_run_sec;
    double planned_output;
  } cases[] = {
      {"two shifts", quarn_core::oee::default_shifts(), 2 * 39'600, 4000},
      {"no shifts", {}, 39'600, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    config_.shifts = c.shifts;
    config_.equipments = {equipment("s", "a")};
    add_run_stop(3600, 0);
    // Its times overlap the row before it, but it is stored under another shift. The whole-day sum
    // of 5400 s therefore comes from the date column alone, across both shift ids.
    add_run_stop(1800, 0, "a", kDate, "night");
    const OeeSummary s = query(kDate, std::nullopt);
    ASSERT_EQ(s.equipments.size(), 1u);
    EXPECT_EQ(s.equipments[0].planned_run_sec, c.planned_run_sec);
    EXPECT_EQ(s.equipments[0].planned_output, c.planned_output);
    EXPECT_EQ(s.equipments[0].run_sec, 5400);  // both shifts of the date
    EXPECT_EQ(s.shifts, c.shifts);
  }
}

// The plan in seconds is minutes x 60 held in 64 bits. Converting a double that does not fit, or
// NaN, to an integer is undefined in C++, so such plans must be clamped first: too large gives the
// maximum, while NaN and negative values give 0.
TEST_F(OeeDashboard, PlanFiguresOutsideTheRangeSaturate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    double planned_run_min;
    double planned_output;
    std::int64_t planned_run_sec;
    double planned_output_shown;
  } cases[] = {
      {"far beyond the range", 1e300, 1e300, kInt64Max, 1e300},
      {"infinite", inf, 5, kInt64Max, 5},
      {"not a number", nan, nan, 0, 0},
      {"negative", -10, -10, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    EquipmentOeeConfig e = equipment("s", "a");
    e.planned_run_min = c.planned_run_min;
    e.planned_output = c.planned_output;
    config_.equipments = {e};
    // 7200 s of run in 10800 s recorded, so the expected availability is 0.6667 whichever of the
    // odd plans is set. A plan of 0 must not become the divisor.
    add_run_stop(7200, 3600);
    add_counts("s/a", 100, 0, 0);
    const OeeEquipmentStat r = day_row();
    EXPECT_EQ(r.planned_run_sec, c.planned_run_sec);
    EXPECT_DOUBLE_EQ(r.planned_output, c.planned_output_shown);
    // A plan of nothing, or beyond every total, leaves the recorded time as the base.
    EXPECT_EQ(r.availability, 0.6667);
  }
}

// --- the part of open segments not yet written ---------------------------------

TEST_F(OeeDashboard, OpenSegmentsCountUpToNow) {
  EquipmentOeeConfig e = equipment("s", "a");
  e.run_tag = "run_a";
  config_.equipments = {e};
  // Ten minutes make 600 s. The second tick writes the row up to 8 s ago, which is 592 s, and the
  // query adds the 8 s not yet written. Counting the row alone would give 592, and adding the
  // whole live segment to it 1192.
  const std::int64_t start = kNow - 10 * kMinuteMs;
  ASSERT_TRUE(tick(start, true));
  ASSERT_TRUE(tick(kNow - 8 * kSecMs, true));  // the row now ends 8 s ago

  const OeeSummary s = query(kDate, "day");
  ASSERT_EQ(s.equipments.size(), 1u);
  EXPECT_EQ(s.equipments[0].run_sec, 600);
  EXPECT_EQ(s.equipments[0].current_status, "run");
  EXPECT_EQ(s.overview.running_now, 1u);
  ASSERT_EQ(s.recent_segments.size(), 1u);
  // The listed segment is extended to now as well, so its end, its duration and the sums above
  // tell the same story even though the stored row still ends 8 s earlier.
  const OeeSegment& seg = s.recent_segments[0];
  EXPECT_EQ(seg.start_ms, start);
  EXPECT_EQ(seg.end_ms, kNow);
  EXPECT_EQ(seg.end_time, "2024-03-11 15:00:00");
  EXPECT_EQ(seg.duration_sec, 600);

  // Another shift's query leaves the open segment out.
  EXPECT_EQ(query(kDate, "night").equipments[0].run_sec, 0);
}

// A query made after the shift is over must not let the segment run on. It starts at 19:50, its
// row ends at 19:59:55, and the query comes at 20:30. Only the 5 s up to 20:00 are added to the
// 595 written, giving 600 s and not 2,400.
TEST_F(OeeDashboard, AnOpenSegmentEndsWithItsShift) {
  EquipmentOeeConfig e = equipment("s", "a");
  e.run_tag = "run_a";
  config_.equipments = {e};
  const std::int64_t day_end = kDayStart + 12 * kHourMs;
  ASSERT_TRUE(tick(day_end - 10 * kMinuteMs, true));
  ASSERT_TRUE(tick(day_end - 5 * kSecMs, true));

  const OeeSummary s = query(kDate, "day", std::nullopt, day_end + 30 * kMinuteMs);
  ASSERT_EQ(s.equipments.size(), 1u);
  EXPECT_EQ(s.equipments[0].run_sec, 600);
  ASSERT_EQ(s.recent_segments.size(), 1u);
  EXPECT_EQ(s.recent_segments[0].end_ms, day_end);
  EXPECT_EQ(s.recent_segments[0].end_time, "2024-03-11 20:00:00");
  EXPECT_EQ(s.recent_segments[0].duration_sec, 600);
}

TEST_F(OeeDashboard, AWrittenPartBeyondTheLivePartAddsNothing) {
  // An instant past the calendar falls in the slot of the clock's now, so
  // the segment starts after its shift has ended and its live part is 0.
  halvane_test::ManualClock clock(kNow);
  // The engine is opened again to give it the manual clock, since the fallback slot is taken from
  // that clock and not from the time passed to tick().
  open({.clock = &clock, .warn = {}});
  EquipmentOeeConfig e = equipment("s", "a");
  e.run_tag = "run_a";
  config_.equipments = {e};
  const std::int64_t far = 253'402'300'800'000;  // 10000-01-01
  ASSERT_TRUE(tick(far, true));
  ASSERT_TRUE(tick(far + 20 * kSecMs, true));
  // Confirms the setup before the query relies on it: the far-off segment is filed under
  // 2024-03-11, so a query for that date finds it.
  ASSERT_EQ(engine_->open_segments().at("s/a").shift_date, kDate);

  const OeeSummary s = query(kDate, "day", std::nullopt, far + 20 * kSecMs);
  ASSERT_EQ(s.equipments.size(), 1u);
  // The live part is 0 and 20 s are already written, so the difference of -20 must count as 0.
  // Subtracting it would erase the time the row holds.
  EXPECT_EQ(s.equipments[0].run_sec, 20);  // the row alone
  ASSERT_EQ(s.recent_segments.size(), 1u);
  // The listed duration follows the live segment, cut at the end of its shift, and so is 0 here
  // even though the sum for the equipment keeps the 20 s.
  EXPECT_EQ(s.recent_segments[0].duration_sec, 0);
}

// --- query parameters -------------------------------------------------------------

TEST_F(OeeDashboard, ParametersChooseDateShiftAndScreen) {
  // Only s/a and t/b are configured. The row of u/c below therefore never reaches the equipment
  // list but does count among the recent segments, which is why the whole day shows two equipments
  // and three segments.
  config_.equipments = {equipment("s", "a"), equipment("t", "b")};
  // Lengths of 100, 200 and 300 s, and 50 s on the day before, make each sum traceable to one row.
  add({.start_ms = kDayStart, .end_ms = kDayStart + 100'000});
  add({.screen_id = "t", .unit_id = "b", .start_ms = kDayStart, .end_ms = kDayStart + 200'000});
  add({.screen_id = "u", .unit_id = "c", .start_ms = kDayStart, .end_ms = kDayStart + 300'000});
  add({.unit_id = "a", .start_ms = kDayStart - kDayMs, .end_ms = kDayStart - kDayMs + 50'000,
       .shift_date = "2024-03-10"});

  // The length is passed because a string built from the literal alone would stop at the NUL and
  // become a valid date. With all 11 bytes kept, the date is refused and the query falls back to
  // today.
  const std::string nul_date = std::string("2024-03-10\0", 11);
  // The expected run seconds line up with the expected equipment by position. A date that cannot
  // be read falls back to the date of now, blanks around a parameter are ignored, including the
  // wide space U+3000, and an unknown shift is kept as given and simply matches no rows.
  const struct {
    const char* name;
    std::optional<std::string> date, shift, screen;
    std::string date_shown, shift_id, shift_name, screen_id;
    std::vector<std::string> equipment;
    std::vector<std::int64_t> run_sec;
    std::size_t segments;
  } cases[] = {
      {"nothing given", std::nullopt, std::nullopt, std::nullopt, kDate, "all", "全天汇总", "all",
       {"s/a", "t/b"}, {100, 200}, 3},
      {"a day that does not exist", "2024-02-30", {}, {}, kDate, "all", "全天汇总", "all",
       {"s/a", "t/b"}, {100, 200}, 3},
      {"a month that does not exist", "2024-13-01", {}, {}, kDate, "all", "全天汇总", "all",
       {"s/a", "t/b"}, {100, 200}, 3},
      {"an empty date", "", {}, {}, kDate, "all", "全天汇总", "all", {"s/a", "t/b"}, {100, 200}, 3},
      {"a padded date written back padded", " 2024-3-10\u3000", {}, {}, "2024-03-10", "all",
       "全天汇总", "all", {"s/a", "t/b"}, {50, 0}, 1},
      {"10,000 bytes of date", std::string(10'000, '2'), {}, {}, kDate, "all", "全天汇总", "all",
       {"s/a", "t/b"}, {100, 200}, 3},
      {"a date holding a NUL byte", nul_date, {}, {}, kDate, "all", "全天汇总", "all",
       {"s/a", "t/b"}, {100, 200}, 3},
      {"all with blanks is the whole day", kDate, " all ", {}, kDate, "all", "全天汇总", "all",
       {"s/a", "t/b"}, {100, 200}, 3},
      {"blank is the whole day", kDate, " ", {}, kDate, "all", "全天汇总", "all",
       {"s/a", "t/b"}, {100, 200}, 3},
      {"a configured shift under its name", kDate, " day ", {}, kDate, "day", "白班", "all",
       {"s/a", "t/b"}, {100, 200}, 3},
      {"an unknown shift under its own text", kDate, "swing", {}, kDate, "swing", "swing", "all",
       {"s/a", "t/b"}, {0, 0}, 0},
      {"all screens", kDate, {}, "all", kDate, "all", "全天汇总", "all", {"s/a", "t/b"},
       {100, 200}, 3},
      {"one screen", kDate, {}, " t ", kDate, "all", "全天汇总", "t", {"t/b"}, {200}, 1},
      {"a screen of no entry still lists its segments", kDate, {}, "u", kDate, "all",
       "全天汇总", "u", {}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OeeSummary s = query(c.date, c.shift, c.screen);
    EXPECT_EQ(s.date, c.date_shown);
    EXPECT_EQ(s.shift_id, c.shift_id);
    EXPECT_EQ(s.shift_name, c.shift_name);
    EXPECT_EQ(s.screen_id, c.screen_id);
    std::vector<std::string> keys;
    std::vector<std::int64_t> run;
    for (const auto& r : s.equipments) {
      keys.push_back(r.equipment_id);
      run.push_back(r.run_sec);
    }
    EXPECT_EQ(keys, c.equipment);
    EXPECT_EQ(run, c.run_sec);
    // The overview counts configured entries, including those with no time recorded: an unknown
    // shift still gives 2, and a screen without entries gives 0.
    EXPECT_EQ(s.overview.equipment_count, c.equipment.size());
    EXPECT_EQ(s.recent_segments.size(), c.segments);
    EXPECT_TRUE(s.read_only);
  }
}

// A quote spliced into the SQL text would end the literal early. A percent sign used as a LIKE
// pattern would match too much: d'% would also match the third row's shift. One hit per query
// shows that the text is bound and compared for equality.
TEST_F(OeeDashboard, QuotesAndWildcardsAreBoundNotSpliced) {
  config_.equipments = {equipment("s'%", "a"), equipment("sx", "a"), equipment("s", "a")};
  add({.screen_id = "s'%", .shift_id = "d'%"});
  add({.screen_id = "sx", .shift_id = "dx"});
  add({.screen_id = "s", .shift_id = "d'%' OR '1'='1"});

  const OeeSummary by_shift = query(kDate, "d'%");
  EXPECT_EQ(by_shift.shift_name, "d'%");
  ASSERT_EQ(by_shift.recent_segments.size(), 1u);
  EXPECT_EQ(by_shift.recent_segments[0].shift_id, "d'%");

  const OeeSummary by_screen = query(kDate, std::nullopt, "s'%");
  // The screen filter applies both to the configured entries and to the stored rows, so each is
  // checked on its own.
  ASSERT_EQ(by_screen.equipments.size(), 1u);
  EXPECT_EQ(by_screen.equipments[0].equipment_id, "s'%/a");
  ASSERT_EQ(by_screen.recent_segments.size(), 1u);
  EXPECT_EQ(by_screen.recent_segments[0].screen_id, "s'%");
}

// --- totals --------------------------------------------------------------------

OeeEquipmentStat stat(const char* status, double availability, double oee,
                      std::optional<double> performance, bool counter, double actual,
                      double good, double planned, std::int64_t run_sec) {
  OeeEquipmentStat r;
  r.current_status = status;
  r.availability = availability;
  r.oee = oee;
  r.performance = performance;
  r.has_output_counter = counter;
  r.actual_output = actual;
  r.good_output = good;
  r.planned_output = planned;
  r.run_sec = run_sec;
  // Integer halves and fifths of the run time, so one argument fills three sums: runs of 10, 20
  // and 30 give stops of 5, 10 and 15 and alarms of 2, 4 and 6.
  r.stop_sec = run_sec / 2;
  r.alarm_sec = run_sec / 5;
  return r;
}

// The ratios are means over rows, while output, plan, quality and achievement use only the rows
// with a counter. Times and the number of equipments cover every row.
TEST(OeeTotals, SumsMeansAndCounterRows) {
  const std::vector<OeeEquipmentStat> rows = {
      stat("run", 0.3333, 0.1111, 0.5, true, 100, 90, 400, 10),
      stat("alarm", 0.6667, 0.6667, std::nullopt, false, 50, 0, 1000, 20),
      stat("run", 1.0, 0.2, 0.7, true, 300, 300, 400, 30),
      stat("unknown", 0.0, 0.0, std::nullopt, false, 0, 0, 0, 0),
  };
  const OeeOverview o = sum_totals(rows);
  EXPECT_EQ(o.equipment_count, 4u);
  EXPECT_EQ(o.running_now, 2u);
  EXPECT_EQ(o.alarm_now, 1u);
  EXPECT_EQ(o.availability, 0.5);  // (0.3333 + 0.6667 + 1 + 0) / 4
  EXPECT_EQ(o.oee, 0.2445);        // 0.9778 / 4 = 0.24445
  EXPECT_EQ(o.performance, 0.6);   // over the two rows that have one
  EXPECT_EQ(o.quality_rate, 0.975);  // 390 / 400, the row without counter left out
  EXPECT_EQ(o.achievement_rate, 0.5);  // 400 / 800
  // 100 + 300: the 50 pieces of the row without a counter are left out, and so is its plan of
  // 1,000 in the line below. Including that plan would push achievement down to 400 / 1800.
  EXPECT_EQ(o.total_output, 400.0);
  EXPECT_EQ(o.total_planned_output, 800.0);
  EXPECT_EQ(o.total_run_sec, 60);
  EXPECT_EQ(o.total_stop_sec, 30);
  EXPECT_EQ(o.total_alarm_sec, 12);
}

// Covers the divisions that have no divisor and the sum that does not fit. Achievement and
// performance become null, which a reader can tell apart from a real 0.
TEST(OeeTotals, EdgesOfTheSums) {
  EXPECT_EQ(sum_totals({}), OeeOverview{});  // zeros, quality too, and two nulls

  // Without counter rows: quality 1, no achievement; saturated times stay at the end.
  const std::vector<OeeEquipmentStat> rows = {
      stat("stop", 1.0, 1.0, std::nullopt, false, 0, 0, 500, kInt64Max),
      stat("stop", 1.0, 1.0, std::nullopt, false, 0, 0, 500, kInt64Max)};
  const OeeOverview o = sum_totals(rows);
  EXPECT_EQ(o.quality_rate, 1.0);
  EXPECT_EQ(o.achievement_rate, std::nullopt);
  EXPECT_EQ(o.performance, std::nullopt);
  EXPECT_EQ(o.total_planned_output, 0.0);
  // Adding the two maximum values would overflow a signed 64-bit integer, which is undefined in
  // C++, so the sum has to stop at the maximum.
  EXPECT_EQ(o.total_run_sec, kInt64Max);

  // Counter rows without a plan: no achievement.
  const std::vector<OeeEquipmentStat> unplanned = {
      stat("run", 1.0, 1.0, 1.0, true, 10, 0, 0, 1)};
  const OeeOverview u = sum_totals(unplanned);
  EXPECT_EQ(u.achievement_rate, std::nullopt);
  // Ten pieces were counted and none was good, so 0 / 10 is a true zero. The quality of 1 is kept
  // for the case where nothing was counted.
  EXPECT_EQ(u.quality_rate, 0.0);
}

// --- trend -------------------------------------------------------------------------

TEST_F(OeeDashboard, TrendCoversTheWeekEndingAtTheDate) {
  config_.equipments = {equipment("s", "a")};
  // Filed under the night shift while the run row of that date is in the day shift. The whole-day
  // query joins the two; the later query for the day shift alone must lose the pieces and keep the
  // hours.
  add_counts("s/a", 12.346, 0, 0, "2024-03-05", "night");
  add({.status = "run",
       .start_ms = kDayStart - 6 * kDayMs,
       .end_ms = kDayStart - 6 * kDayMs + 1234 * kSecMs,
       .shift_date = "2024-03-05"});
  // 5400 s of alarm give 1.5 hours and no run time, so the availability of the last day is 0.
  add({.status = "alarm",
       .start_ms = kDayStart,
       .end_ms = kDayStart + 5400 * kSecMs});
  add({.status = "run", .start_ms = kDayStart, .end_ms = kDayStart + 10 * kSecMs,
       .shift_date = "2024-03-04"});  // before the week

  const OeeSummary s = query(kDate);
  EXPECT_EQ(dates(s), (std::vector<std::string>{"2024-03-05", "2024-03-06", "2024-03-07",
                                                "2024-03-08", "2024-03-09", "2024-03-10",
                                                "2024-03-11"}));
  ASSERT_EQ(s.daily_trend.size(), 7u);
  // Hours are rounded to two places: 1234 / 3600 = 0.3428 becomes 0.34. Output is rounded the same
  // way, from 12.346 to 12.35.
  EXPECT_EQ(s.daily_trend[0].run_hours, 0.34);  // 1234 s
  EXPECT_EQ(s.daily_trend[0].actual_output, 12.35);
  EXPECT_EQ(s.daily_trend[0].planned_output, 4000.0);
  EXPECT_EQ(s.daily_trend[0].availability, 1.0);
  EXPECT_EQ(s.daily_trend[1].run_hours, 0.0);
  EXPECT_EQ(s.daily_trend[1].availability, 0.0);
  EXPECT_EQ(s.daily_trend[6].alarm_hours, 1.5);
  // The last day of the trend and the overview describe the same date and shift, so the two
  // figures must not drift apart.
  EXPECT_EQ(s.daily_trend[6].availability, s.overview.availability);

  // One shift's trend leaves the other shift's counts out, and without them
  // the row counts no output and plans none.
  const OeeSummary day = query(kDate, "day");
  EXPECT_EQ(day.daily_trend[0].run_hours, 0.34);
  EXPECT_EQ(day.daily_trend[0].actual_output, 0.0);
  EXPECT_EQ(day.daily_trend[0].planned_output, 0.0);
}

// --- recent segments -----------------------------------------------------------------

TEST_F(OeeDashboard, RecentSegmentsAreTheNewestEightyOfTheDate) {
  // Stored out of start order, so only the sort gives the newest.
  for (int i = 0; i < 100; ++i) {
    // 37 and 100 share no factor, so i x 37 mod 100 meets each minute from 0 to 99 exactly once,
    // in the order 0, 37, 74, 11 and so on.
    const std::int64_t start = kDayStart + ((i * 37) % 100) * kMinuteMs;
    // Three units take turns, so the limit of 80 is shown to hold for the whole date and not for
    // each equipment.
    add({.unit_id = "u" + std::to_string(i % 3), .start_ms = start, .end_ms = start + kMinuteMs});
  }
  // Starts at 15:00, later than all the others, so it would head the list if the date were not
  // part of the filter.
  add({.start_ms = kNow, .end_ms = kNow, .shift_date = "2024-03-10"});  // another date

  const OeeSummary s = query(kDate);
  ASSERT_EQ(s.recent_segments.size(), 80u);
  std::vector<std::int64_t> expected;
  // Newest first, from minute 99 down to minute 20, which is 80 rows; the twenty oldest fall off.
  // Minute 99 is 09:39, as the first entry's start time shows below.
  for (int m = 99; m >= 20; --m) expected.push_back(kDayStart + m * kMinuteMs);
  EXPECT_EQ(starts(s), expected);
  EXPECT_TRUE(s.equipments.empty());  // nothing configured, yet every segment is listed
  const OeeSegment& newest = s.recent_segments.front();
  EXPECT_EQ(newest.start_time, "2024-03-11 09:39:00");
  EXPECT_EQ(newest.end_time, "2024-03-11 09:40:00");
  EXPECT_EQ(newest.duration_sec, 60);
  EXPECT_EQ(newest.shift_name, "白班");
}

// One damaged row must cost only itself: the query still succeeds and the readable rows keep their
// order, newest first.
TEST_F(OeeDashboard, UnreadableSegmentRowsAreLeftOut) {
  add({.unit_id = "ok1", .start_ms = kDayStart, .end_ms = kDayStart + kMinuteMs});
  add({.unit_id = "ok2", .start_ms = kDayStart + kMinuteMs, .end_ms = kDayStart + 2 * kMinuteMs});
  // SQLite accepts these values because a column's declared type is only a preference in an
  // ordinary table: text that is no number stays text, 1.5 stays a real, and a blob stays a blob.
  // The reader therefore has to check the type of each value it takes.
  const struct {
    const char* name;
    const char* sql;
  } damaged[] = {
      {"start as text",
       "INSERT INTO equipment_state_segments (equipment_id, screen_id, unit_id, device_name, "
       "status, start_ms, end_ms, duration_sec, shift_date, shift_id, shift_name) VALUES "
       "('s/t', 's', 't', 'x', 'run', 'soon', 0, 0, '2024-03-11', 'day', 'd')"},
      {"end as a real",
       "INSERT INTO equipment_state_segments (equipment_id, screen_id, unit_id, device_name, "
       "status, start_ms, end_ms, duration_sec, shift_date, shift_id, shift_name) VALUES "
       "('s/r', 's', 'r', 'x', 'run', 5, 1.5, 0, '2024-03-11', 'day', 'd')"},
      {"name not UTF-8",
       "INSERT INTO equipment_state_segments (equipment_id, screen_id, unit_id, device_name, "
       "status, start_ms, end_ms, duration_sec, shift_date, shift_id, shift_name) VALUES "
       "('s/f', 's', 'f', CAST(x'FF' AS TEXT), 'run', 6, 6, 0, '2024-03-11', 'day', 'd')"},
      {"shift name as a blob",
       "INSERT INTO equipment_state_segments (equipment_id, screen_id, unit_id, device_name, "
       "status, start_ms, end_ms, duration_sec, shift_date, shift_id, shift_name) VALUES "
       "('s/b', 's', 'b', 'x', 'run', 7, 7, 0, '2024-03-11', 'day', x'41')"},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.name);
    // Stops the test if an insert is refused, since a row that was never stored would make the
    // final check pass for the wrong reason.
    ASSERT_TRUE(db().execute_batch(d.sql));
  }
  const OeeSummary s = query(kDate);
  std::vector<std::string> units;
  for (const auto& seg : s.recent_segments) units.push_back(seg.unit_id);
  EXPECT_EQ(units, (std::vector<std::string>{"ok2", "ok1"}));
}

// --- failures, the null engine and the written form --------------------------------

TEST_F(OeeDashboard, ADatabaseFailureEndsTheQuery) {
  config_.equipments = {equipment("s", "a")};
  // Only the counters are dropped. The segments can still be read, so this shows that the query
  // reports the error instead of answering with half of the figures.
  ASSERT_TRUE(db().execute_batch("DROP TABLE equipment_shift_counters"));
  auto got = engine_->query_dashboard(config_, kDate, std::nullopt, std::nullopt, kNow);
  ASSERT_FALSE(got);
  // The message has to name the table, so that whoever reads the error can tell which part of the
  // store failed.
  EXPECT_NE(got.error().joined().find("equipment_shift_counters"), std::string::npos)
      << got.error().joined();
}

TEST(OeeNullDashboard, IsTheEmptyFrameOfTheConfiguration) {
  // A plain TEST has no fixture, so the zone is set here.
  halvane_test::ScopedTimeZone tz("Asia/Shanghai");
  OeeProjectConfig config;
  config.equipments = {equipment("s", "a")};
  NullOeeEngine engine;
  // The parameters are resolved as in the stored engine: the padded date is trimmed and the shift
  // gets its configured name. The configured entry s/a yields no row, as this engine has no data
  // to fill one.
  auto got = engine.query_dashboard(config, " 2024-03-11 ", "night", "s", kNow);
  ASSERT_TRUE(got) << got.error().joined();
  EXPECT_EQ(got->date, kDate);
  EXPECT_EQ(got->shift_name, "夜班");
  EXPECT_EQ(got->screen_id, "s");
  EXPECT_EQ(got->shifts, config.shifts);
  EXPECT_TRUE(got->equipments.empty());
  EXPECT_TRUE(got->recent_segments.empty());
  EXPECT_EQ(got->overview, OeeOverview{});
  // The trend still has its seven dated days, ending at the chosen date, so a chart built on it
  // keeps its axis even without data.
  ASSERT_EQ(got->daily_trend.size(), 7u);
  EXPECT_EQ(got->daily_trend.front().date, "2024-03-05");
  EXPECT_TRUE(got->read_only);
}

// Every object's keys in ascending byte order.
void expect_byte_ordered(const nlohmann::ordered_json& v, const std::string& where) {
  // Needs ordered_json, which keeps keys in the order they were written; the plain json type sorts
  // them while parsing and would hide a wrong order. std::string compares chars as unsigned bytes,
  // which is the order wanted here.
  if (v.is_object()) {
    // There is no key before the first one, so the flag lets it pass without a comparison with the
    // empty start value.
    std::string last;
    bool first = true;
    for (const auto& [k, child] : v.items()) {
      EXPECT_TRUE(first || last < k) << where << ": " << last << " before " << k;
      first = false;
      last = k;
      expect_byte_ordered(child, where + "." + k);
    }
  } else if (v.is_array()) {
    // The order of array elements is free; only the objects inside them are checked.
    for (std::size_t i = 0; i < v.size(); ++i)
      expect_byte_ordered(v[i], where + "[" + std::to_string(i) + "]");
  }
}

TEST_F(OeeDashboard, WrittenFormOfAFullReply) {
  // A single shift keeps the expected reply short. The plan of 1,000 pieces makes the achievement
  // 200 / 1000 = 0.2.
  config_.shifts = {{"day", "白班", "08:00", "20:00"}};
  EquipmentOeeConfig e = equipment("s", "a");
  e.output_tag = "out_a";
  e.planned_output = 1000;
  config_.equipments = {e};
  add_run_stop(3600, 1800);
  add_counts("s/a", 200, 10, 1);

  const OeeSummary s = query(kDate, "day");
  // The summary is turned into a generic value and then into text, so the checks below cover what
  // a client receives, key names included.
  const std::string text = quarn_core::json::to_compact(quarn_core::record::to_value(s));
  const auto ordered = nlohmann::ordered_json::parse(text);
  expect_byte_ordered(ordered, "reply");

  std::vector<std::string> overview_keys;
  for (const auto& [k, _] : ordered.at("overview").items()) overview_keys.push_back(k);
  // Lists every key of the overview, so a key that is added, dropped or renamed fails here by
  // name.
  EXPECT_EQ(overview_keys,
            (std::vector<std::string>{"achievement_rate", "alarm_now", "availability",
                                      "equipment_count", "oee", "performance", "quality_rate",
                                      "running_now", "total_alarm_sec", "total_output",
                                      "total_planned_output", "total_run_sec",
                                      "total_stop_sec"}));

  // Earlier days have the row with nothing recorded: its output tag still makes
  // it a counter row, with its plan.
  nlohmann::json trend = nlohmann::json::array();
  for (const char* d : {"2024-03-05", "2024-03-06", "2024-03-07", "2024-03-08", "2024-03-09",
                        "2024-03-10"})
    trend.push_back({{"date", d}, {"availability", 0.0}, {"performance", 0.0},
                     {"quality_rate", 1.0}, {"oee", 0.0}, {"run_hours", 0.0},
                     {"alarm_hours", 0.0}, {"actual_output", 0.0}, {"planned_output", 1000.0}});
  // The day's figures: availability 3600 / 5400, performance 12 x 200 / 3600,
  // quality 190 / 200, oee 0.6667 x 0.6667 x 0.95.
  trend.push_back({{"date", kDate}, {"availability", 0.6667}, {"performance", 0.6667},
                   {"quality_rate", 0.95}, {"oee", 0.4223}, {"run_hours", 1.0},
                   {"alarm_hours", 0.0}, {"actual_output", 200.0}, {"planned_output", 1000.0}});
  // The duration is worked out from the two times, so it cannot disagree with them, while the
  // texts are given by hand so that the formatting is really tested.
  const auto segment = [](const char* status, std::int64_t start, std::int64_t end,
                          const char* start_time, const char* end_time) {
    return nlohmann::json{{"equipment_id", "s/a"}, {"screen_id", "s"},
                          {"unit_id", "a"},        {"device_name", "设备a"},
                          {"status", status},      {"start_ms", start},
                          {"end_ms", end},         {"start_time", start_time},
                          {"end_time", end_time},  {"duration_sec", (end - start) / 1000},
                          {"shift_date", kDate},   {"shift_id", "day"},
                          {"shift_name", "白班"}};
  };
  // In nlohmann's brace syntax a list of pairs that each start with a string becomes an object.
  // The extra pair of braces around the shift, the equipment and the segments is what makes each
  // of them an array.
  const nlohmann::json expected = {
      {"date", kDate},
      {"shift_id", "day"},
      {"shift_name", "白班"},
      {"screen_id", "all"},
      {"shifts", {{{"id", "day"}, {"name", "白班"}, {"start_time", "08:00"}, {"end_time", "20:00"}}}},
      {"overview",
       {{"equipment_count", 1}, {"running_now", 0}, {"alarm_now", 0}, {"availability", 0.6667},
        {"performance", 0.6667}, {"quality_rate", 0.95}, {"oee", 0.4223},
        {"achievement_rate", 0.2}, {"total_run_sec", 3600}, {"total_stop_sec", 1800},
        {"total_alarm_sec", 0}, {"total_output", 200.0}, {"total_planned_output", 1000.0}}},
      {"equipments",
       {{{"equipment_id", "s/a"}, {"screen_id", "s"}, {"unit_id", "a"},
         {"device_name", "设备a"}, {"shift_date", kDate}, {"shift_id", "day"},
         {"shift_name", "白班"}, {"current_status", "unknown"}, {"run_sec", 3600},
         {"stop_sec", 1800}, {"alarm_sec", 0}, {"standby_sec", 0}, {"changeover_sec", 0},
         {"maint_sec", 0}, {"offline_sec", 0}, {"total_sec", 5400}, {"alarm_count", 1},
         {"planned_run_sec", 39600}, {"planned_output", 1000.0}, {"actual_output", 200.0},
         {"reject_output", 10.0}, {"good_output", 190.0}, {"ideal_cycle_sec", 12.0},
         {"has_output_counter", true}, {"availability", 0.6667}, {"performance", 0.6667},
         {"quality_rate", 0.95}, {"oee", 0.4223}, {"achievement_rate", 0.2}}}},
      {"daily_trend", trend},
      {"recent_segments",
       {segment("stop", kDayStart + kHourMs, kDayStart + 90 * kMinuteMs, "2024-03-11 09:00:00",
                "2024-03-11 09:30:00"),
        segment("run", kDayStart, kDayStart + kHourMs, "2024-03-11 08:00:00",
                "2024-03-11 09:00:00")}},
      {"read_only", true},
  };
  // This comparison ignores key order, which was checked above, and compares numbers by value, so
  // it does not tell 200 from 200.0. The full text is printed on failure.
  EXPECT_EQ(nlohmann::json::parse(text), expected) << text;
}

}  // namespace
