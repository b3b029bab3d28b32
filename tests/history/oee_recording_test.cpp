// Recording equipment states and counts per collection tick, and the flush
// of the open segments. Times are Shanghai wall-clock times (UTC+8, no clock
// changes) with the default shifts unless a test says otherwise; every
// assertion reads the two tables back.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "history/oee_store/stored_oee_engine.hpp"
#include "history/oee_store/tick_inputs.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"
#include "support/time_units.hpp"

namespace quarn_history::oee_store {

// Google Test finds PrintTo by argument-dependent lookup, so both overloads must stand in the
// namespace of the types they print. Without them a failed comparison of the engine's maps would
// show raw bytes in place of the fields.
void PrintTo(const OpenSegment& s, std::ostream* os) {
  *os << "{" << s.equipment_id << " " << s.status << " " << s.shift_date << " " << s.shift_id
      << " id " << s.id << " start " << s.start_ms << " seen " << s.last_seen_ms << " written "
      << s.last_written_ms << " shift end " << s.shift_end_ms << "}";
}

void PrintTo(const CounterReadings& r, std::ostream* os) {
  // An absent reading prints as "none", because 0 is a valid counter reading and the two must be
  // told apart in a failure message.
  const auto opt = [&](const std::optional<double>& v) {
    if (v)
      *os << *v;
    else
      *os << "none";
  };
  *os << "{output ";
  opt(r.last_output);
  *os << " reject ";
  opt(r.last_reject);
  *os << "}";
}

}  // namespace quarn_history::oee_store

namespace {

using quarn_core::oee::EquipmentOeeConfig;
using quarn_core::oee::OeeProjectConfig;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using quarn_core::sqlite::Connection;
using quarn_core::tag_table::LiveValue;
using quarn_core::tag_table::LiveValues;
using quarn_history::oee_store::AlarmDevices;
using quarn_history::oee_store::counter_delta;
using quarn_history::oee_store::CounterReadings;
using quarn_history::oee_store::DeviceStatuses;
using quarn_history::oee_store::EngineDeps;
using quarn_history::oee_store::OpenSegment;
using quarn_history::oee_store::signal_active;
using quarn_history::oee_store::StoredOeeEngine;

using halvane_test::kSecMs;
using halvane_test::kMinuteMs;
using halvane_test::kHourMs;
// 2024-03-11 10:00 in Shanghai, in the day shift.
constexpr std::int64_t kT = 1'710'122'400'000;
// 2024-03-11 20:00 in Shanghai: the day shift ends, the night shift begins.
constexpr std::int64_t kDayEnd = kT + 10 * kHourMs;

// Quality defaults to good, so a test names it just where a bad reading is the point. The last two
// fields are the same for each value built here, which keeps them out of what the tests compare.
LiveValue live_value(std::string name, std::optional<PointValue> v,
                     PointQuality q = PointQuality::good) {
  return LiveValue{std::move(name), std::move(v), q, "10:00:00", "test"};
}

// Builds the readings of one tick, all of good quality and keyed by tag name. A tag left out has
// no live value at all, which is a different case from a tag holding false or zero. If a name is
// given twice, emplace keeps the first.
LiveValues live(std::initializer_list<std::pair<const char*, PointValue>> good_values) {
  LiveValues out;
  for (const auto& [name, v] : good_values) out.emplace(name, live_value(name, v));
  return out;
}

// One row of equipment_state_segments as read back, without its id. The shift fields come last and
// default to the day shift that holds kT, so an expected row spells them out just when it lies in
// another shift.
struct Segment {
  std::string equipment_id;
  std::string status;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  // Stored in its own column and compared by itself, so the rounding is checked too: 13'500 ms
  // between start and end must be stored as 13.
  std::int64_t duration_sec = 0;
  std::string shift_date = "2024-03-11";
  std::string shift_id = "day";
  friend bool operator==(const Segment&, const Segment&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Segment& s) {
    return os << "{" << s.equipment_id << " " << s.status << " " << s.start_ms << ".."
              << s.end_ms << " " << s.duration_sec << "s " << s.shift_date << " " << s.shift_id
              << "}";
  }
};

// One row of equipment_shift_counters. The counts are doubles compared exactly, which holds
// because the tests use small whole numbers.
struct Counters {
  std::string shift_date;
  std::string shift_id;
  std::string equipment_id;
  double actual_output = 0;
  double reject_output = 0;
  std::int64_t alarm_count = 0;
  friend bool operator==(const Counters&, const Counters&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Counters& c) {
    return os << "{" << c.shift_date << " " << c.shift_id << " " << c.equipment_id << " out "
              << c.actual_output << " rej " << c.reject_output << " alarms " << c.alarm_count
              << "}";
  }
};

// Rows come back in id order, so an expected list names them in the order they were inserted: a
// closed segment comes before the one that follows it.
std::vector<Segment> segments(Connection& db) {
  std::vector<Segment> out;
  auto stmt = db.prepare(
      "SELECT equipment_id, status, start_ms, end_ms, duration_sec, shift_date, shift_id "
      "FROM equipment_state_segments ORDER BY id");
  // ASSERT_TRUE returns without a value and so can't be used in a function that returns one. The
  // failure is recorded here and the plain return below ends the read.
  EXPECT_TRUE(stmt) << stmt.error().joined();
  if (!stmt) return out;
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row) << row.error().joined();
    // A step gives an error, or a flag that is false after the last row. Both must end the loop,
    // as a failing statement would otherwise be stepped forever.
    if (!row || !*row) break;
    // A NULL column turns into "?" or -1, which no expected row contains, so it shows up as a
    // mismatch and not as an empty or zero value.
    out.push_back({stmt->read_text(0).value_or("?"), stmt->read_text(1).value_or("?"),
                   stmt->read_i64(2).value_or(-1), stmt->read_i64(3).value_or(-1),
                   stmt->read_i64(4).value_or(-1), stmt->read_text(5).value_or("?"),
                   stmt->read_text(6).value_or("?")});
  }
  return out;
}

// Row id to the equipment of the row.
std::map<std::int64_t, std::string> row_owners(Connection& db) {
  // The failed-tick test uses this map to prove that an open segment in memory still points at a
  // row of its own equipment.
  std::map<std::int64_t, std::string> out;
  auto stmt = db.prepare("SELECT id, equipment_id FROM equipment_state_segments");
  EXPECT_TRUE(stmt) << stmt.error().joined();
  if (!stmt) return out;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    out.emplace(stmt->read_i64(0).value_or(-1), stmt->read_text(1).value_or("?"));
  }
  return out;
}

// Sorted by the shift and equipment columns and not by insertion, so the expected order doesn't
// depend on which counter was written first. Shift ids sort as text, which puts "day" before
// "night".
std::vector<Counters> counters(Connection& db) {
  std::vector<Counters> out;
  auto stmt = db.prepare(
      "SELECT shift_date, shift_id, equipment_id, actual_output, reject_output, alarm_count "
      "FROM equipment_shift_counters ORDER BY shift_date, shift_id, equipment_id");
  EXPECT_TRUE(stmt) << stmt.error().joined();
  if (!stmt) return out;
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row) << row.error().joined();
    if (!row || !*row) break;
    out.push_back({stmt->read_text(0).value_or("?"), stmt->read_text(1).value_or("?"),
                   stmt->read_text(2).value_or("?"), stmt->read_f64(3).value_or(-1),
                   stmt->read_f64(4).value_or(-1), stmt->read_i64(5).value_or(-1)});
  }
  return out;
}

// The statements a connection runs while the log lives, trigger bodies left out.
class StatementLog {
 public:
  // SQLite holds one trace callback per connection, so two logs on the same connection must not
  // overlap: the later one would take over, and the first destructor to run would switch tracing
  // off for both.
  explicit StatementLog(Connection& db) : db_(db.raw()) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::on_statement, this);
  }
  // An empty mask and a null callback remove the trace. This has to happen before the log goes
  // away, since SQLite still holds its address; the connection must therefore outlive the log.
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  // The callback is registered with the address of this object, so a copy would receive no
  // statements and its destructor would end the trace of the original.
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  // The first word of each statement.
  [[nodiscard]] std::vector<std::string> verbs() const {
    std::vector<std::string> out;
    // A statement without a space, such as COMMIT, makes find return npos, and substr then takes
    // the whole text. "BEGIN DEFERRED" is cut to "BEGIN".
    for (const std::string& s : texts) out.push_back(s.substr(0, s.find(' ')));
    return out;
  }

  // Full statement texts in the order they started, with parameters shown as placeholders and not
  // as bound values.
  std::vector<std::string> texts;

 private:
  // For a statement event SQLite passes the context pointer second and the SQL text last. The text
  // belongs to SQLite, so it is copied into a string before it is stored.
  static int on_statement(unsigned, void* self, void*, void* sql) {
    const std::string text = static_cast<const char*>(sql);
    // SQLite announces the start of a trigger with a text that begins with "--", which is how
    // trigger work is told apart from statements the engine itself runs.
    if (!text.starts_with("--")) static_cast<StatementLog*>(self)->texts.push_back(text);
    return 0;
  }
  // The raw handle, borrowed from the connection and not closed here.
  sqlite3* db_;
};

// An equipment without tags: its status can come just from the device words and alarm devices, and
// is "stop" when there are none. Its id, "s/" plus the unit, is the key used in those inputs, in
// the open segments and in the tables.
EquipmentOeeConfig equipment_on(std::string unit_id) {
  EquipmentOeeConfig e;
  e.id = "s/" + unit_id;
  e.screen_id = "s";
  // The parameter is moved from here, so the id above is built before this line and the device
  // name below reads the member.
  e.unit_id = std::move(unit_id);
  e.device_name = "设备" + e.unit_id;
  return e;
}

// A running machine with a run signal, an alarm signal and both counters.
EquipmentOeeConfig machine(const std::string& unit_id) {
  EquipmentOeeConfig e = equipment_on(unit_id);
  // The unit is part of each tag name, so one set of live values can drive several machines
  // separately. A test may leave tags out: a signal without a value is inactive, and a counter
  // without one adds nothing.
  e.run_tag = "run_" + unit_id;
  e.alarm_tag = "alarm_" + unit_id;
  e.output_tag = "out_" + unit_id;
  e.reject_tag = "rej_" + unit_id;
  return e;
}

// Gives each test an empty in-memory engine. The tests change config_ freely between ticks, since
// it is handed to the engine anew with each one.
class OeeTick : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  // Replacing the engine drops its in-memory database together with the open segments and counter
  // readings, so a table of cases can start each case from nothing. config_ is kept, and a case
  // that needs another one must set it.
  void fresh(EngineDeps deps = {}) {
    auto opened = StoredOeeEngine::in_memory(std::move(deps));
    ASSERT_TRUE(opened) << opened.error().joined();
    engine_ = std::move(*opened);
  }

  // Returns the status unchecked, for tests that expect the tick to fail or that pass device words
  // and alarms. tick_ok is for ticks that must succeed.
  quarn_core::Status tick(std::int64_t now, const LiveValues& values = {},
                          const DeviceStatuses& devices = {}, const AlarmDevices& alarms = {}) {
    return engine_->record_tick(config_, devices, alarms, values, now);
  }
  void tick_ok(std::int64_t now, const LiveValues& values = {}) {
    auto done = tick(now, values);
    ASSERT_TRUE(done) << done.error().joined();
  }

  Connection& db() { return engine_->connection(); }

  // Shift slots are worked out in local time, so the zone must be set before the first tick.
  // Declared first, it is set before the engine exists and restored after the engine is gone.
  halvane_test::ScopedTimeZone tz_{"Asia/Shanghai"};
  OeeProjectConfig config_;
  std::unique_ptr<StoredOeeEngine> engine_;
};

// --- reading the live values ------------------------------------------------

TEST(OeeSignals, SignalActiveByKindAndQuality) {
  // A signal is active when its reading is good and is true, a finite number whose size exceeds a
  // small threshold, or one of the accepted words after trimming and ASCII case folding. The two
  // tiny numbers place the threshold between 1e-10 and 1e-8; -2 shows that the sign doesn't
  // matter.
  const struct {
    const char* name;
    std::optional<std::string> tag;
    std::optional<PointValue> value;
    PointQuality quality;
    bool active;
  } cases[] = {
      {"text on with spaces", "t", PointValue(" ON "), PointQuality::good, true},
      {"text in any ASCII case", "t", PointValue("Alarm"), PointQuality::good, true},
      {"text run", "t", PointValue("run"), PointQuality::good, true},
      {"text 1", "t", PointValue("1"), PointQuality::good, true},
      {"text yes", "t", PointValue("yes"), PointQuality::good, false},
      {"text 0", "t", PointValue("0"), PointQuality::good, false},
      {"full-width letters are not ASCII", "t", PointValue("ＯＮ"), PointQuality::good, false},
      {"a long text", "t", PointValue(std::string(10'000, 'x')), PointQuality::good, false},
      {"number below the threshold", "t", PointValue(1e-10), PointQuality::good, false},
      {"number above the threshold", "t", PointValue(1e-8), PointQuality::good, true},
      {"negative number", "t", PointValue(-2.0), PointQuality::good, true},
      {"NaN", "t", PointValue(std::nan("")), PointQuality::good, false},
      {"infinity", "t", PointValue(std::numeric_limits<double>::infinity()), PointQuality::good,
       false},
      {"true", "t", PointValue(true), PointQuality::good, true},
      {"false", "t", PointValue(false), PointQuality::good, false},
      {"true but uncertain", "t", PointValue(true), PointQuality::uncertain, false},
      {"true but disconnected", "t", PointValue(true), PointQuality::device_disconnect, false},
      {"null value", "t", PointValue(), PointQuality::good, false},
      {"no value", "t", std::nullopt, PointQuality::good, false},
      {"tag name trimmed", " t\t", PointValue(true), PointQuality::good, true},
      {"blank tag", "  ", PointValue(true), PointQuality::good, false},
      {"no tag", std::nullopt, PointValue(true), PointQuality::good, false},
      {"unknown tag", "other", PointValue(true), PointQuality::good, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveValues values;
    values.emplace("t", live_value("t", c.value, c.quality));
    // A blank name must not find a tag stored under the empty name.
    values.emplace("", live_value("", PointValue(true)));
    // The tag name is trimmed before the lookup, so " t\t" finds "t". A name of blanks trims to
    // the empty string, which has an active value here, so the result is false only if blank names
    // are turned away first.
    EXPECT_EQ(signal_active(c.tag, values), c.active);
  }
}

TEST(OeeSignals, CounterDeltaCountsAcceptedReadings) {
  // One reading and the amount it must add to the count. A row of these is played through the same
  // last value, as consecutive ticks would do.
  struct Reading {
    std::optional<PointValue> value;
    PointQuality quality;
    double delta;
  };
  const auto good = [](PointValue v, double delta) {
    return Reading{std::move(v), PointQuality::good, delta};
  };
  // The first accepted reading is just a baseline and adds 0. A rise adds the difference, and a
  // fall is taken as a counter restarted from zero: 100, 105, 3 adds 0, 5 and 3. A rejected
  // reading leaves the baseline alone, so 100, an uncertain 150, then 102 adds 2.
  const struct {
    const char* name;
    std::vector<Reading> readings;
    std::optional<double> last;
  } cases[] = {
      {"first, increase, reset", {good(100.0, 0), good(105.0, 5), good(3.0, 3)}, 3.0},
      {"negative reading is ignored", {good(100.0, 0), good(105.0, 5), good(-5.0, 0)}, 105.0},
      {"text is no reading", {good(100.0, 0), good("107", 0)}, 100.0},
      {"NaN and infinity are no reading",
       {good(100.0, 0), good(std::nan(""), 0),
        good(std::numeric_limits<double>::infinity(), 0), good(101.0, 1)},
       101.0},
      {"not good is no reading",
       {good(100.0, 0), Reading{PointValue(150.0), PointQuality::uncertain, 0}, good(102.0, 2)},
       102.0},
      {"minus zero counts as zero", {good(-0.0, 0), good(4.0, 4)}, 4.0},
      {"only bad readings", {good(-1.0, 0), good(true, 0)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives across the readings of a case because counter_delta both reads and updates it; empty
    // means no reading has been accepted yet.
    std::optional<double> last;
    for (const Reading& r : c.readings) {
      LiveValues values;
      values.emplace("n", live_value("n", r.value, r.quality));
      EXPECT_EQ(counter_delta(std::string("n"), values, last), r.delta);
    }
    EXPECT_EQ(last, c.last);
    if (last) {
      // Needed beside the comparison above because -0.0 == 0.0: only the sign bit shows that a
      // negative zero was stored as plain zero.
      EXPECT_FALSE(std::signbit(*last));
    }
  }
  // A counter with no usable tag must add nothing and keep its baseline. If one of these names
  // wrongly matched "n", the delta would be 9 - 7 = 2 and the baseline 9.
  std::optional<double> last = 7.0;
  const LiveValues values = live({{"n", PointValue(9.0)}});
  for (const std::optional<std::string>& tag :
       {std::optional<std::string>{}, std::optional<std::string>(" "),
        std::optional<std::string>("missing")})
    EXPECT_EQ(counter_delta(tag, values, last), 0);
  EXPECT_EQ(last, 7.0);
}

// --- the status of a tick ---------------------------------------------------

TEST_F(OeeTick, StatusIsTheFirstRuleThatApplies) {
  // All three signal tags are set, so a case chooses which are on through its live values. The
  // order proved is alarm tag or alarm device, stop tag, run tag, device word, then "stop" for an
  // unknown or missing word. The word "fault" is recorded as "alarm"; the other known words are
  // kept as they are.
  EquipmentOeeConfig e = equipment_on("u");
  e.alarm_tag = "alm";
  e.stop_tag = "stp";
  e.run_tag = "run";
  config_.equipments = {e};
  const PointValue on(true);
  const struct {
    const char* name;
    LiveValues values;
    DeviceStatuses devices;
    AlarmDevices alarms;
    const char* status;
  } cases[] = {
      {"alarm tag beats run tag", live({{"alm", on}, {"run", on}}), {}, {}, "alarm"},
      {"alarm device beats stop tag", live({{"stp", on}}), {}, {"s/u"}, "alarm"},
      {"stop tag beats run tag", live({{"stp", on}, {"run", on}}), {}, {}, "stop"},
      {"run tag beats device word", live({{"run", on}}), {{"s/u", "fault"}}, {}, "run"},
      {"fault", {}, {{"s/u", "fault"}}, {}, "alarm"},
      {"stop word", {}, {{"s/u", "stop"}}, {}, "stop"},
      {"unknown word", {}, {{"s/u", "paused"}}, {}, "stop"},
      {"word compared exactly", {}, {{"s/u", "Run"}}, {}, "stop"},
      {"run word", {}, {{"s/u", "run"}}, {}, "run"},
      {"offline", {}, {{"s/u", "offline"}}, {}, "offline"},
      {"maint", {}, {{"s/u", "maint"}}, {}, "maint"},
      {"standby", {}, {{"s/u", "standby"}}, {}, "standby"},
      {"changeover", {}, {{"s/u", "changeover"}}, {}, "changeover"},
      {"another device's word and alarm", {}, {{"s/v", "run"}}, {"s/v"}, "stop"},
      {"nothing at all", {}, {}, {}, "stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ticks at the same instant, so without a new engine a case would continue or close
    // the segment of the one before.
    fresh();
    ASSERT_TRUE(tick(kT, c.values, c.devices, c.alarms));
    // The first tick writes its row at once, with the end equal to the start and a duration of 0.
    EXPECT_EQ(segments(db()), (std::vector<Segment>{{"s/u", c.status, kT, kT, 0}}));
  }
}

TEST_F(OeeTick, DisabledEntriesAreSkipped) {
  // The disabled entry comes first, so the test also shows that it is passed over and doesn't end
  // the loop before the enabled one.
  EquipmentOeeConfig off = equipment_on("off");
  off.enabled = false;
  config_.equipments = {off, equipment_on("on")};
  tick_ok(kT);
  EXPECT_EQ(segments(db()), (std::vector<Segment>{{"s/on", "stop", kT, kT, 0}}));
}

// --- the open segment -------------------------------------------------------

TEST_F(OeeTick, AnEquipmentWithNothingRecordsOneGrowingStop) {
  config_.equipments = {equipment_on("u")};
  // The ticks are ten seconds apart, which is just enough for the row to be rewritten each time;
  // the same row grows to 20 s and no second one is added.
  for (const std::int64_t at : {kT, kT + 10 * kSecMs, kT + 20 * kSecMs}) tick_ok(at);
  EXPECT_EQ(segments(db()), (std::vector<Segment>{{"s/u", "stop", kT, kT + 20 * kSecMs, 20}}));
  // No counters row appears for an equipment that counted nothing and entered no alarm.
  EXPECT_TRUE(counters(db()).empty());
}

TEST_F(OeeTick, RowsAreRefreshedEveryTenSecondsAndClosedOnAChange) {
  config_.equipments = {machine("u")};
  const LiveValues running = live({{"run_u", PointValue(true)}});
  tick_ok(kT, running);
  tick_ok(kT + 5 * kSecMs, running);
  // Five seconds after the last write the new end is held in memory alone, so the row still ends
  // at kT while last_seen_ms has moved on. That gap is what the shutdown flush has to write.
  EXPECT_EQ(segments(db()), (std::vector<Segment>{{"s/u", "run", kT, kT, 0}}));
  EXPECT_EQ(engine_->open_segments().at("s/u").last_seen_ms, kT + 5 * kSecMs);

  tick_ok(kT + 10 * kSecMs, running);
  EXPECT_EQ(segments(db()), (std::vector<Segment>{{"s/u", "run", kT, kT + 10 * kSecMs, 10}}));

  // A status change is written at once, although only 3.5 s have passed since the last write. The
  // old segment ends and the new one starts at the same instant, so the timeline has no gap;
  // 13'500 ms is cut down to 13 s.
  tick_ok(kT + 13'500, live({{"run_u", PointValue(false)}}));
  EXPECT_EQ(segments(db()), (std::vector<Segment>{{"s/u", "run", kT, kT + 13'500, 13},
                                                  {"s/u", "stop", kT + 13'500, kT + 13'500, 0}}));
}

TEST_F(OeeTick, AShiftBoundaryClosesTheSegmentThereAndCountsGoToTheNewShift) {
  config_.equipments = {machine("u")};
  // This tick sets the counter baseline of 100 in the day shift, ten seconds before it ends.
  tick_ok(kDayEnd - 10 * kSecMs, live({{"run_u", PointValue(true)}, {"out_u", PointValue(100)}}));
  // The run continues across the boundary, yet it is split exactly at 20:00 and not at the tick
  // two seconds later. The new row still has no length, as two seconds are too few for a refresh.
  tick_ok(kDayEnd + 2 * kSecMs, live({{"run_u", PointValue(true)}, {"out_u", PointValue(107)}}));
  EXPECT_EQ(segments(db()),
            (std::vector<Segment>{{"s/u", "run", kDayEnd - 10 * kSecMs, kDayEnd, 10},
                                  {"s/u", "run", kDayEnd, kDayEnd, 0, "2024-03-11", "night"}}));
  // The increase of 107 - 100 = 7 belongs whole to the shift of the tick that read it. It is not
  // divided between the two shifts, and the day shift gets no row.
  EXPECT_EQ(counters(db()), (std::vector<Counters>{{"2024-03-11", "night", "s/u", 7, 0, 0}}));
}

TEST_F(OeeTick, APauseFillsEachPassedShiftWithTheOldStatus) {
  config_.equipments = {machine("u")};
  const LiveValues running = live({{"run_u", PointValue(true)}});
  tick_ok(kT, running);
  // The 30 hours split into 10 up to 20:00, 12 for the whole night shift and 8 from 08:00 to
  // 16:00. The night row keeps the date on which that shift began, although it ends on the next
  // day.
  tick_ok(kT + 30 * kHourMs, running);  // 2024-03-12 16:00
  EXPECT_EQ(segments(db()),
            (std::vector<Segment>{
                {"s/u", "run", kT, kDayEnd, 10 * 3600},
                {"s/u", "run", kDayEnd, kDayEnd + 12 * kHourMs, 12 * 3600, "2024-03-11", "night"},
                {"s/u", "run", kDayEnd + 12 * kHourMs, kT + 30 * kHourMs, 8 * 3600, "2024-03-12",
                 "day"}}));
}

TEST_F(OeeTick, AJumpPastTheRetentionWindowStartsAfreshWithOneWarning) {
  constexpr std::int64_t kDayMs = 24 * kHourMs;
  // With 7 days of retention, a gap of 2 days is filled shift by shift. After 8 days the new
  // segment starts at the tick itself, without filling. Three years would otherwise mean 3 * 365 *
  // 2 = 2190 shifts for each machine.
  const struct {
    const char* name;
    std::int64_t jump;
    std::int64_t open_from;  // where the open segment starts after the jump
    std::size_t warnings;
  } cases[] = {
      // 2024-03-13 10:00: the day shift began at 08:00.
      {"within the window each shift is filled", 2 * kDayMs, kT + 2 * kDayMs - 2 * kHourMs, 0},
      {"a week and a day", 8 * kDayMs, kT + 8 * kDayMs, 1},
      {"years", 3 * 365 * kDayMs, kT + 3 * 365 * kDayMs, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> warnings;
    EngineDeps deps;
    deps.warn = [&](std::string_view, std::string_view message) {
      warnings.emplace_back(message);
    };
    fresh(std::move(deps));
    config_.retention_days = 7;
    // Two machines make the same jump, so the single warning expected below shows that it is given
    // once for the tick and not once per equipment.
    config_.equipments = {machine("u"), machine("v")};
    const LiveValues running = live({{"run_u", PointValue(true)}, {"run_v", PointValue(true)}});
    tick_ok(kT, running);
    tick_ok(kT + c.jump, running);
    for (const char* key : {"s/u", "s/v"}) {
      const OpenSegment& open = engine_->open_segments().at(key);
      EXPECT_EQ(open.start_ms, c.open_from) << key;
      EXPECT_EQ(open.status, "run") << key;
      // Both kinds of jump end at 10:00 local time, so the open segment is in the day shift
      // whether the gap was filled or dropped.
      EXPECT_EQ(open.shift_id, "day") << key;
    }
    EXPECT_EQ(warnings.size(), c.warnings);
  }
}

TEST_F(OeeTick, ASlotEndingBeforeTheSegmentStartsClosesNothing) {
  // Replaces the fixture's zone before the first tick; the odd slot below exists just where clocks
  // change.
  tz_.set("America/New_York");
  // 02:30 on 2024-03-10 is skipped by the clock change and read as UTC, so
  // the slot of 01:00 that night ends five hours before the tick.
  config_.shifts = {{"late", "夜班", "20:00", "02:30"}};
  config_.equipments = {machine("u")};
  constexpr std::int64_t kOneAm = 1'710'050'400'000;  // 2024-03-10 01:00 EST
  const LiveValues running = live({{"run_u", PointValue(true)}});
  tick_ok(kOneAm, running);
  const OpenSegment& open = engine_->open_segments().at("s/u");
  // Establishes the condition under test: if the slot did not end before the segment starts, the
  // rest would pass without proving anything.
  ASSERT_LT(open.shift_end_ms, open.start_ms);
  // This tick lies past the slot's end, which would normally close the segment there. Doing so
  // would give a row that ends before it starts, so the segment must simply grow to 15 s. The row
  // keeps the date 2024-03-09, when the night's shift began.
  tick_ok(kOneAm + 15 * kSecMs, running);
  EXPECT_EQ(segments(db()), (std::vector<Segment>{{"s/u", "run", kOneAm, kOneAm + 15 * kSecMs, 15,
                                                   "2024-03-09", "late"}}));
}

TEST_F(OeeTick, AClockGoneBackLeavesTheSegmentButCounts) {
  config_.equipments = {machine("u")};
  tick_ok(kT, live({{"run_u", PointValue(true)}, {"out_u", PointValue(100)}}));
  tick_ok(kT + 20 * kSecMs, live({{"run_u", PointValue(true)}, {"out_u", PointValue(100)}}));
  // This tick is 15 s before the last one seen and reports a stop. Closing the run here would cut
  // back time already recorded, so the status is ignored and both the row and last_seen_ms stay at
  // 20 s. The counter doesn't depend on the order of times, so 110 - 100 = 10 is still added.
  tick_ok(kT + 5 * kSecMs, live({{"run_u", PointValue(false)}, {"out_u", PointValue(110)}}));
  EXPECT_EQ(segments(db()), (std::vector<Segment>{{"s/u", "run", kT, kT + 20 * kSecMs, 20}}));
  EXPECT_EQ(engine_->open_segments().at("s/u").last_seen_ms, kT + 20 * kSecMs);
  EXPECT_EQ(counters(db()), (std::vector<Counters>{{"2024-03-11", "day", "s/u", 10, 0, 0}}));
}

// --- counters -----------------------------------------------------------------

TEST_F(OeeTick, CountersHoldCountsAndAlarmEntriesOfTheTicksShift) {
  config_.equipments = {machine("u")};
  // The counters default to 0 so that the alarm cases add no output: a steady reading gives a
  // delta of 0.
  struct Tick {
    std::int64_t at;
    bool alarm;
    double out = 0;
    double rej = 0;
  };
  // An alarm counts when the status changes into it, including on the first tick, but not when the
  // same alarm crosses into the next shift. For output, 100, 105, 2 gives 5 and then 2 after the
  // reset, so 7; rejects 1, 3, 3 give 2.
  const struct {
    const char* name;
    std::vector<Tick> ticks;
    std::vector<Counters> rows;
  } cases[] = {
      {"two alarm entries in one shift",
       {{kT, false}, {kT + kMinuteMs, true}, {kT + 2 * kMinuteMs, false}, {kT + 3 * kMinuteMs, true}},
       {{"2024-03-11", "day", "s/u", 0, 0, 2}}},
      {"the first tick already in alarm", {{kT, true}}, {{"2024-03-11", "day", "s/u", 0, 0, 1}}},
      {"an alarm continued into the next shift is no entry",
       {{kDayEnd - 10 * kSecMs, true}, {kDayEnd + 2 * kSecMs, true}},
       {{"2024-03-11", "day", "s/u", 0, 0, 1}}},
      {"output and rejects",
       {{kT, false, 100, 1}, {kT + kMinuteMs, false, 105, 3}, {kT + 2 * kMinuteMs, false, 2, 3}},
       {{"2024-03-11", "day", "s/u", 7, 2, 0}}},
      {"nothing counted, no alarm entered",
       {{kT, false, 100, 0}, {kT + kMinuteMs, false, 100, 0}, {kT + 11 * kMinuteMs, false, 100, 0}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The run signal stays on throughout, so a tick without the alarm is "run", and a later alarm
    // is a new entry.
    for (const Tick& t : c.ticks)
      tick_ok(t.at, live({{"alarm_u", PointValue(t.alarm)},
                          {"run_u", PointValue(true)},
                          {"out_u", PointValue(t.out)},
                          {"rej_u", PointValue(t.rej)}}));
    EXPECT_EQ(counters(db()), c.rows);
  }
}

// --- empty and disabled lists, a failed begin ---------------------------------

TEST_F(OeeTick, AnEmptyListDoesNothingAndADisabledOneStillPurges) {
  {
    // The inner block ends this log before the second one is attached to the same connection.
    StatementLog log(db());
    tick_ok(kT);
    // With no equipments configured the tick returns before it even begins a transaction, and the
    // purge time stays at its starting value of 0.
    EXPECT_TRUE(log.texts.empty());
    EXPECT_EQ(engine_->last_purge_ms(), 0);
  }
  EquipmentOeeConfig off = equipment_on("u");
  off.enabled = false;
  config_.equipments = {off};
  StatementLog log(db());
  tick_ok(kT);
  // A disabled entry makes the list non-empty, so the transaction and the two retention deletes
  // run although nothing is recorded. Old rows thus still expire while all equipment is switched
  // off.
  EXPECT_EQ(log.verbs(), (std::vector<std::string>{"BEGIN", "DELETE", "DELETE", "COMMIT"}));
  ASSERT_FALSE(log.texts.empty());
  EXPECT_EQ(log.texts.front(), "BEGIN DEFERRED");
  EXPECT_EQ(engine_->last_purge_ms(), kT);
  EXPECT_TRUE(segments(db()).empty());
  EXPECT_TRUE(engine_->open_segments().empty());
}

TEST_F(OeeTick, AFailedBeginChangesNothing) {
  config_.equipments = {machine("u")};
  // SQLite doesn't nest transactions, so this open one makes the engine's own BEGIN fail.
  ASSERT_TRUE(db().execute_batch("BEGIN"));
  auto done = tick(kT, live({{"out_u", PointValue(5)}}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "开启 OEE 事务失败");
  // The message names the step that failed; the database's own reason must be kept beneath it as a
  // cause.
  EXPECT_FALSE(done.error().causes().empty());
  ASSERT_TRUE(db().execute_batch("ROLLBACK"));
  // A tick that couldn't begin must leave memory alone. If the reading of 5 were kept, the next
  // tick would count from a baseline that belongs to a failed tick.
  EXPECT_TRUE(engine_->open_segments().empty());
  EXPECT_TRUE(engine_->counter_readings().empty());
  EXPECT_EQ(engine_->last_purge_ms(), 0);
}

// --- extreme instants ---------------------------------------------------------

TEST_F(OeeTick, InstantsAtTheEndsOfTheRangeRecordCleanly) {
  // The slot of an instant outside the calendar is that of the clock's now:
  // 2026-01-01 08:00 at UTC+8, in the day shift.
  halvane_test::ManualClock clock;
  config_.equipments = {machine("u")};
  // At these limits plain subtraction or addition of times would overflow, which is undefined for
  // signed integers, so the cases check that durations and boundaries are capped.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The later plain tick reads the same counter, so all counts belong to the extreme slot.
  const struct {
    const char* name;
    std::vector<std::pair<std::int64_t, double>> ticks;
    std::vector<Segment> rows;
  } cases[] = {
      {"earliest, then a plain time",
       {{kMin, 1}, {kMin, 3}, {kT, 3}},
       {{"s/u", "run", kMin, kT, kMax / 1000, "2026-01-01", "day"}}},
      {"latest, then a plain time",
       {{kMax, 1}, {kMax, 3}, {kT, 3}},
       {{"s/u", "run", kMax, kMax, 0, "2026-01-01", "day"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineDeps deps;
    deps.clock = &clock;
    fresh(std::move(deps));
    for (const auto& [at, out] : c.ticks)
      tick_ok(at, live({{"run_u", PointValue(true)}, {"out_u", PointValue(out)}}));
    // Brings any end still held in memory into the row before the tables are compared.
    ASSERT_TRUE(engine_->flush_open_segments());
    EXPECT_EQ(segments(db()), c.rows);
    EXPECT_EQ(counters(db()), (std::vector<Counters>{{"2026-01-01", "day", "s/u", 2, 0, 0}}));
  }
}

// --- a failed tick --------------------------------------------------------------

// Three running machines; in the second tick the first two stop while the
// database refuses the tick. Whatever failed, memory must come back to the
// database's state.
TEST(OeeFailedTick, MemoryFollowsTheRolledBackTick) {
  halvane_test::ScopedTimeZone tz("Asia/Shanghai");
  // The failing tick comes an hour after the first, so it runs the retention step.
  constexpr std::int64_t kT1 = kT + kHourMs + kSecMs;
  // One second after the failed tick, the same input is tried again. The stop segments therefore
  // start here and not at kT1.
  constexpr std::int64_t kT2 = kT1 + kSecMs;
  // Ten seconds later, so that the open rows are due for a refresh and their ends can be read from
  // the table.
  constexpr std::int64_t kT3 = kT2 + 10 * kSecMs;
  const struct {
    const char* name;
    bool on_file;
    // SQL that makes the tick fail for machine b. The first case aborts the insert itself. The
    // second inserts a child row without a parent under a deferred foreign key, which SQLite
    // checks at commit, so all statements succeed and the commit is refused.
    const char* arm;
    const char* disarm;
    const char* message;
    // The second machine's open segment is lost when its own statement failed.
    bool b_kept;
    // Times add up from kT: 3600 + 1 + 1 = 3602 s to kT2, and 3612 s to kT3. When b's insert
    // failed its open segment was dropped, so nothing closes the old row, which stays at 0 s;
    // after a failed commit it is kept and closed at 3602 s.
    std::vector<Segment> rows;
  } cases[] = {
      {"an insert fails",
       false,
       "CREATE TRIGGER refuse_b BEFORE INSERT ON equipment_state_segments "
       "WHEN NEW.equipment_id = 's/b' BEGIN SELECT RAISE(ABORT, 'refused for b'); END;",
       "DROP TRIGGER refuse_b",
       "refused for b",
       false,
       {{"s/a", "run", kT, kT2, 3602},
        {"s/b", "run", kT, kT, 0},
        {"s/c", "run", kT, kT3, 3612},
        {"s/a", "stop", kT2, kT3, 10},
        {"s/b", "stop", kT2, kT3, 10}}},
      {"the commit fails",
       true,
       "PRAGMA foreign_keys = ON;"
       "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
       "CREATE TABLE orphan (parent_id INTEGER REFERENCES parent (id) "
       "DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER orphan_on_b AFTER INSERT ON equipment_state_segments "
       "WHEN NEW.equipment_id = 's/b' BEGIN INSERT INTO orphan VALUES (42); END;",
       "DROP TRIGGER orphan_on_b",
       "提交 OEE 事务失败",
       true,
       {{"s/a", "run", kT, kT2, 3602},
        {"s/b", "run", kT, kT2, 3602},
        {"s/c", "run", kT, kT3, 3612},
        {"s/a", "stop", kT2, kT3, 10},
        {"s/b", "stop", kT2, kT3, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    halvane_test::TempDir tmp;
    auto opened = c.on_file ? StoredOeeEngine::open(tmp.root() / "oee.sqlite")
                            : StoredOeeEngine::in_memory();
    ASSERT_TRUE(opened) << opened.error().joined();
    StoredOeeEngine& engine = **opened;
    Connection& db = engine.connection();
    OeeProjectConfig config;
    config.equipments = {machine("a"), machine("b"), machine("c")};
    // Machines a and b switch together while c keeps running, and just a's counter changes. Each
    // machine thus tests another part of the restore: a closed segment, the failing one, and a
    // plain refresh.
    const auto tick = [&](std::int64_t now, bool a_b_run, double a_out) {
      return engine.record_tick(
          config, {}, {},
          live({{"run_a", PointValue(a_b_run)}, {"run_b", PointValue(a_b_run)},
                {"run_c", PointValue(true)}, {"out_a", PointValue(a_out)},
                {"out_b", PointValue(100)}, {"out_c", PointValue(100)}}),
          now);
    };

    ASSERT_TRUE(tick(kT, true, 100));
    // These are copies taken after a good tick, so they hold the state the failed tick must return
    // to.
    const auto segments_before = engine.open_segments();
    const auto readings_before = engine.counter_readings();
    const std::int64_t purge_before = engine.last_purge_ms();

    ASSERT_TRUE(db.execute_batch(c.arm));
    auto failed = tick(kT1, false, 105);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().joined().find(c.message), std::string::npos)
        << failed.error().joined();
    // A transaction left open would make the BEGIN of the next tick fail as well.
    EXPECT_FALSE(db.in_transaction());
    auto expected_segments = segments_before;
    if (!c.b_kept) expected_segments.erase("s/b");
    EXPECT_EQ(engine.open_segments(), expected_segments);
    // If 105 stayed as a's reading after the rollback, the retry would add 0 and those 5 pieces
    // would be lost.
    EXPECT_EQ(engine.counter_readings(), readings_before);
    // The deletes were rolled back with the rest, so their time must be too; otherwise the
    // retention step would wait for its next turn.
    EXPECT_EQ(engine.last_purge_ms(), purge_before);
    ASSERT_TRUE(db.execute_batch(c.disarm));

    ASSERT_TRUE(tick(kT2, false, 105));
    EXPECT_EQ(engine.last_purge_ms(), kT2);  // the step runs again
    ASSERT_TRUE(tick(kT3, false, 105));

    EXPECT_EQ(segments(db), c.rows);
    // SQLite can give the id of a rolled-back insert to a later row. An open segment that kept
    // such an id would go on to update the row of another machine, so the owner is checked as well
    // as the existence.
    const auto owners = row_owners(db);
    for (const auto& [key, open] : engine.open_segments()) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(owners.contains(open.id));
      EXPECT_EQ(owners.at(open.id), key);
    }
    // The increase from 100 to 105 is counted once over the failed tick, the retry and the last
    // tick. Machines b and c had steady counters and get no row.
    EXPECT_EQ(counters(db), (std::vector<Counters>{{"2024-03-11", "day", "s/a", 5, 0, 0}}));
  }
}

// --- the shutdown flush ---------------------------------------------------------

class OeeFlush : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = StoredOeeEngine::open(tmp_.root() / "oee.sqlite");
    ASSERT_TRUE(opened) << opened.error().joined();
    engine_ = std::move(*opened);
  }
  // No live values, device words or alarms are passed, so each enabled equipment is in "stop" and
  // the tests can look at the ends of the segments alone.
  void tick_ok(std::int64_t now) {
    auto done = engine_->record_tick(config_, {}, {}, {}, now);
    ASSERT_TRUE(done) << done.error().joined();
  }
  Connection& db() { return engine_->connection(); }

  halvane_test::ScopedTimeZone tz_{"Asia/Shanghai"};
  // Declared before the engine, so it is destroyed after it: the database file is closed before
  // its directory is removed.
  halvane_test::TempDir tmp_;
  OeeProjectConfig config_;
  std::unique_ptr<StoredOeeEngine> engine_;
};

TEST_F(OeeFlush, WritesTheLastSeenEndOfSegmentsBehindTheirRow) {
  config_.equipments = {equipment_on("a"), equipment_on("b")};
  tick_ok(kT);
  config_.equipments[0].enabled = false;  // a stays as written
  // Only b is seen here. Four seconds are too few to rewrite its row, so b's end is ahead in
  // memory, while a's last seen time equals its last written one.
  tick_ok(kT + 4 * kSecMs);
  {
    StatementLog log(db());
    ASSERT_TRUE(engine_->flush_open_segments());
    // The single UPDATE is for b. A segment whose row is already up to date costs no statement,
    // even though it is still open.
    EXPECT_EQ(log.verbs(), (std::vector<std::string>{"BEGIN", "UPDATE", "COMMIT"}));
  }
  EXPECT_EQ(segments(db()), (std::vector<Segment>{{"s/a", "stop", kT, kT, 0},
                                                  {"s/b", "stop", kT, kT + 4 * kSecMs, 4}}));
  // Nothing is left behind, and the segments stay open.
  StatementLog log(db());
  ASSERT_TRUE(engine_->flush_open_segments());
  EXPECT_EQ(log.verbs(), (std::vector<std::string>{"BEGIN", "COMMIT"}));
  // The first flush recorded the new written time, which is why the second had no update to make.
  // It closes nothing, and the disabled a is still held open too.
  EXPECT_EQ(engine_->open_segments().size(), 2u);
}

TEST_F(OeeFlush, ASegmentOpenedAndFlushedWithinASecondLastsZero) {
  config_.equipments = {equipment_on("a")};
  tick_ok(kT);
  // The end is stored to the millisecond, while the duration is cut down to whole seconds: 999 ms
  // gives 0.
  tick_ok(kT + 999);
  ASSERT_TRUE(engine_->flush_open_segments());
  EXPECT_EQ(segments(db()), (std::vector<Segment>{{"s/a", "stop", kT, kT + 999, 0}}));
}

TEST_F(OeeFlush, WithNoOpenSegmentOnlyBeginsAndCommits) {
  StatementLog log(db());
  ASSERT_TRUE(engine_->flush_open_segments());
  // The transaction is opened before the engine knows whether a segment needs writing, so an empty
  // flush still gives this pair.
  EXPECT_EQ(log.texts, (std::vector<std::string>{"BEGIN DEFERRED", "COMMIT"}));
}

TEST_F(OeeFlush, AFailedFlushMarksNothingWritten) {
  // Both segments are four seconds ahead of their rows, so the flush needs two updates and can
  // fail halfway.
  config_.equipments = {equipment_on("a"), equipment_on("b")};
  tick_ok(kT);
  tick_ok(kT + 4 * kSecMs);
  // The second update fails, whichever segment comes first.
  ASSERT_TRUE(db().execute_batch(
      "CREATE TABLE hits (n INTEGER); INSERT INTO hits VALUES (0);"
      "CREATE TRIGGER second_fails BEFORE UPDATE ON equipment_state_segments BEGIN "
      "UPDATE hits SET n = n + 1; "
      "SELECT RAISE(ABORT, 'second update refused') WHERE (SELECT n FROM hits) >= 2; END;"));
  auto flushed = engine_->flush_open_segments();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), "second update refused");
  EXPECT_FALSE(db().in_transaction());
  // ABORT undoes just the statement that failed. The first update had succeeded, so its row is
  // back at kT because the engine rolled back the whole transaction.
  EXPECT_EQ(segments(db()),
            (std::vector<Segment>{{"s/a", "stop", kT, kT, 0}, {"s/b", "stop", kT, kT, 0}}));
  // The written time may move on only after the commit. If the first segment were marked during
  // the flush, the retry below would take its row as up to date and leave it at 0 s.
  for (const auto& [key, open] : engine_->open_segments()) EXPECT_EQ(open.last_written_ms, kT);

  ASSERT_TRUE(db().execute_batch("DROP TRIGGER second_fails"));
  // The same segments are flushed again without a new tick, which shows that the ends seen earlier
  // were still in memory after the failure.
  ASSERT_TRUE(engine_->flush_open_segments());
  EXPECT_EQ(segments(db()), (std::vector<Segment>{{"s/a", "stop", kT, kT + 4 * kSecMs, 4},
                                                  {"s/b", "stop", kT, kT + 4 * kSecMs, 4}}));
}

}  // namespace
