// The alarm engine over a real database file: series of passes with times,
// samples and device statuses, and what they leave in memory and on disk.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "alarm/engine/stored_alarm_engine.hpp"
#include "core/sqlite/connection.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace sql = quarn_core::sqlite;
using quarn_alarm::engine::ActiveAlarm;
using quarn_alarm::engine::AlarmCondition;
using quarn_alarm::engine::AlarmSeverity;
using quarn_alarm::engine::DeviceStatuses;
using quarn_alarm::engine::PointQuality;
using quarn_alarm::engine::PointValue;
using quarn_alarm::engine::StoredAlarmEngine;
using quarn_alarm::store::AlarmDb;
using quarn_core::alarm::AlarmRule;
using quarn_core::tag_table::LiveValue;
using quarn_core::tag_table::LiveValues;
using quarn_core::tag_table::TagDef;

constexpr std::int64_t kStart = 1'767'225'600'000;  // 2026-01-01 08:00:00 at +8 h

TagDef tag_def(std::string name, std::string desc, std::string unit) {
  TagDef t;
  t.name = std::move(name);
  t.desc = std::move(desc);
  t.unit = std::move(unit);
  return t;
}

// Delay, deadband, severity and condition keep their defaults. With those the rule acts as a high
// limit that raises in the first pass with a sample above the threshold.
AlarmRule rule(std::string id = "r1", double threshold = 80.0) {
  AlarmRule r;
  r.id = std::move(id);
  r.name = "温度高";
  r.tag = "TT1";
  r.threshold = threshold;
  return r;
}

// Builds a table with one sample, stored under the same tag that the sample itself carries. A
// nullopt stands for a tag that is known but has no value.
LiveValues values(std::optional<PointValue> v, PointQuality q = PointQuality::good,
                  std::string tag = "TT1") {
  LiveValues out;
  out[tag] = LiveValue{tag, std::move(v), q, "", "test"};
  return out;
}

// Member order matters: path_ is built from dir_, so dir_ must come first. engine_ is declared
// last and therefore destroyed first, which closes its database while the clock and the folder
// still exist.
class Engine : public ::testing::Test {
 protected:
  // The database moves into the engine, so tests reach it through engine_->db(). A failed ASSERT
  // here keeps the test body from running.
  void SetUp() override {
    auto db = AlarmDb::open(path_);
    ASSERT_TRUE(db) << db.error().joined();
    auto e = StoredAlarmEngine::create(std::move(*db), clock_);
    ASSERT_TRUE(e) << e.error().joined();
    engine_ = std::move(*e);
  }

  // The time of a pass is the argument, not the clock: clock_ stays at kStart while tests move
  // forward, or back, through at_ms.
  quarn_core::Status pass(std::span<const AlarmRule> rules, const LiveValues& latest,
                          std::int64_t at_ms, const DeviceStatuses& devices = {}) {
    return engine_->evaluate(rules, latest, tags_, devices, at_ms);
  }
  // The engine sees a rule list of just this one rule. An alarm of another rule that is still
  // active is therefore recovered as "disabled" in the same pass.
  quarn_core::Status pass(const AlarmRule& r, std::optional<PointValue> v, std::int64_t at_ms,
                          const DeviceStatuses& devices = {}) {
    return pass(std::span<const AlarmRule>(&r, 1), values(std::move(v)), at_ms, devices);
  }
  // SQLite's running count of rows inserted, updated or deleted on the engine's own connection.
  // The difference across a pass tells whether it wrote; rows written through side() do not count.
  std::int64_t changes() { return engine_->db().connection().total_changes(); }
  std::vector<quarn_alarm::engine::AlarmHistoryRecord> history() {
    return engine_->query_history_range(std::nullopt, std::nullopt, 500, 0).value();
  }
  // A second connection to the same file, for changes made behind the engine's back. It has no
  // create flag, since SetUp has already made the file, and it waits up to 5 s for a lock.
  sql::Connection side() {
    auto c = sql::Connection::open(path_, sql::OpenFlags::read_write);
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->busy_timeout(5000));
    return std::move(*c);
  }

  halvane_test::TempDir dir_;
  std::filesystem::path path_ = dir_.root() / "data" / "alarms.sqlite";
  halvane_test::ManualClock clock_{kStart};
  std::vector<TagDef> tags_ = {tag_def("TT1", "出口温度", "℃")};
  std::unique_ptr<StoredAlarmEngine> engine_;
};

TEST_F(Engine, DelayRaisesAtThePassThatCompletesIt) {
  AlarmRule r = rule();
  r.delay_sec = 3;
  // The delay runs from the first high pass. At 2500 ms it is still short of 3 s; at exactly 3000
  // ms it is complete.
  for (std::int64_t t : {0, 1000, 2500}) {
    ASSERT_TRUE(pass(r, 90.0, kStart + t));
    EXPECT_TRUE(engine_->active_alarms().empty()) << t;
  }
  ASSERT_TRUE(pass(r, 90.0, kStart + 3000));
  ASSERT_EQ(engine_->active_alarms().size(), 1u);
  // The alarm carries the time of the pass that completed the delay, not that of the first high
  // sample.
  EXPECT_EQ(engine_->active_alarms()[0].triggered_at_ms, kStart + 3000);
  EXPECT_EQ(engine_->active_alarms()[0].triggered_at, "2026-01-01 08:00:03");

  // One low pass restarts the delay.
  AlarmRule r2 = rule("r2");
  r2.delay_sec = 3;
  const std::int64_t t1 = kStart + 10'000;
  ASSERT_TRUE(pass(r2, 90.0, t1));
  ASSERT_TRUE(pass(r2, 70.0, t1 + 1000));
  ASSERT_TRUE(pass(r2, 90.0, t1 + 2000));
  ASSERT_TRUE(pass(r2, 90.0, t1 + 4000));
  // The first high sample is 4 s old by now, but the low pass in between moved the start to t1 +
  // 2000, so only 2 s count; t1 + 5000 completes them. The list is empty also because the first
  // rule was left out of these passes and so recovered.
  EXPECT_TRUE(engine_->active_alarms().empty());
  ASSERT_TRUE(pass(r2, 90.0, t1 + 5000));
  EXPECT_EQ(engine_->active_alarms().size(), 1u);

  // A clock set back restarts the delay from the earlier pass.
  AlarmRule r3 = rule("r3");
  r3.delay_sec = 3;
  const std::int64_t t2 = kStart + 100'000;
  const auto r3_active = [&] {
    const auto all = engine_->active_alarms();
    return std::count_if(all.begin(), all.end(), [](const auto& a) { return a.rule_id == "r3"; });
  };
  // The second pass lies 10 s before the first. Had the start stayed at 60 s, the pass at 53 s
  // would see a negative wait and not raise; counted from 50 s it completes the 3 s.
  for (std::int64_t t : {60'000, 50'000}) {
    ASSERT_TRUE(pass(r3, 90.0, t2 + t));
    EXPECT_EQ(r3_active(), 0) << t;
  }
  ASSERT_TRUE(pass(r3, 90.0, t2 + 53'000));
  EXPECT_EQ(r3_active(), 1);
}

TEST_F(Engine, LimitsAndDeadbands) {
  struct Row {
    AlarmCondition condition;
    double threshold, deadband;
    std::vector<std::pair<PointValue, bool>> steps;  // value, active afterwards
  };
  const double nan = std::nan("");
  // Limits are strict: 80.0 does not raise a high rule of 80, 80.1 does. With a deadband of 2 the
  // alarm holds at 78.5 and recovers at 78.0; low rules mirror this. A negative or NaN deadband
  // counts as 0, so 80.0 recovers. Bools compare as 0 and 1, and the equality conditions ignore
  // the deadband: with 5 applied, false would still lie within reach of 1 and never recover.
  const Row rows[] = {
      {AlarmCondition::high, 80, 2, {{80.0, false}, {80.1, true}, {78.5, true}, {78.0, false}}},
      {AlarmCondition::high, 80, -1, {{80.1, true}, {80.0, false}}},
      {AlarmCondition::high, 80, nan, {{80.1, true}, {80.0, false}}},
      {AlarmCondition::low, 20, 2, {{20.0, false}, {19.9, true}, {21.5, true}, {22.0, false}}},
      {AlarmCondition::equal, 1, 5, {{false, false}, {true, true}, {false, false}}},
      {AlarmCondition::not_equal, 1, 5, {{true, false}, {false, true}, {true, false}}},
  };
  int n = 0;
  for (const auto& row : rows) {
    // Each row gets a rule id of its own, so no state carries over. Each step list ends inactive,
    // which lets the next row start from zero alarms.
    AlarmRule r = rule("rule" + std::to_string(n++), row.threshold);
    r.condition = row.condition;
    r.deadband = row.deadband;
    std::int64_t t = kStart;
    for (const auto& [v, active] : row.steps) {
      ASSERT_TRUE(pass(r, v, t += 1000));
      EXPECT_EQ(engine_->active_alarms().size(), active ? 1u : 0u)
          << r.id << " at " << (v.is_bool() ? double(v.as_bool()) : v.as_number());
    }
    const auto h = history();
    ASSERT_FALSE(h.empty()) << r.id;
    EXPECT_EQ(h[0].recover_reason, "normal");
    ASSERT_TRUE(h[0].recover_value);
  }
}

TEST_F(Engine, UnusableSamplesNeitherRaiseNorRecover) {
  const AlarmRule r = rule();
  // None of these counts as a reading of TT1: a text that looks like a number, an empty value, no
  // value, bad quality, infinity, and a sample of another tag. The finite numbers are 95, above
  // the limit of 80, so using one by mistake would raise.
  const std::vector<LiveValues> bad = {
      values(PointValue("95")),
      values(PointValue()),
      values(std::nullopt),
      values(95.0, PointQuality::bad),
      values(std::numeric_limits<double>::infinity()),
      values(95.0, PointQuality::good, "other"),
  };
  for (const auto& latest : bad) {
    ASSERT_TRUE(pass(std::span<const AlarmRule>(&r, 1), latest, kStart));
    EXPECT_TRUE(engine_->active_alarms().empty());
  }
  ASSERT_TRUE(pass(r, 95.0, kStart));
  // Taken once the alarm is active. The same samples must now neither end it nor touch its row,
  // not even to refresh the current value.
  const std::int64_t before = changes();
  for (const auto& latest : bad) {
    ASSERT_TRUE(pass(std::span<const AlarmRule>(&r, 1), latest, kStart + 1000));
    EXPECT_EQ(engine_->active_alarms().size(), 1u);
  }
  EXPECT_EQ(changes(), before);

  // Blank and very long tag names are just tags without a sample.
  for (std::string tag : {std::string(), std::string(10'000, 'x')}) {
    AlarmRule odd = rule("odd");
    odd.tag = tag;
    LiveValues latest = values(95.0);
    ASSERT_TRUE(pass(std::span<const AlarmRule>(&odd, 1), latest, kStart + 2000));
  }
}

TEST_F(Engine, DeviceStatusesFreezeOrSuppress) {
  AlarmRule r = rule();
  r.device_screen_id = "s1";
  r.device_unit_id = "u1";
  r.suppress_statuses = {"stop", "maint"};
  // Statuses are looked up as screen id, slash, unit id. While a device is offline its rules stand
  // still: 90 does not raise here, and 10 does not recover further down.
  ASSERT_TRUE(pass(r, 90.0, kStart, {{"s1/u1", "offline"}}));
  EXPECT_TRUE(engine_->active_alarms().empty()) << "offline freezes";
  ASSERT_TRUE(pass(r, 90.0, kStart + 1000, {{"s1/u1", "run"}}));
  ASSERT_EQ(engine_->active_alarms().size(), 1u);
  ASSERT_TRUE(pass(r, 10.0, kStart + 2000, {{"s1/u1", "offline"}}));
  EXPECT_EQ(engine_->active_alarms().size(), 1u) << "offline does not recover either";
  // A status on the rule's suppress list ends the alarm although 91.5 is still above the limit.
  // The history keeps that sample as the recover value.
  ASSERT_TRUE(pass(r, 91.5, kStart + 3000, {{"s1/u1", "stop"}}));
  EXPECT_TRUE(engine_->active_alarms().empty());
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].recover_reason, "suppressed");
  EXPECT_EQ(history()[0].recover_value, 91.5);

  AlarmRule half = rule("half");
  half.device_screen_id = "s1";
  // The key "s1/" is what a lookup with an empty unit id would form, so the test fails if the
  // engine looks up a status with only one of the two ids set.
  ASSERT_TRUE(pass(half, 90.0, kStart + 4000, {{"s1/", "offline"}, {"s1/u1", "offline"}}));
  EXPECT_EQ(engine_->active_alarms().size(), 1u) << "one device id alone: statuses ignored";
}

TEST_F(Engine, DisabledRemovedAndChangedRules) {
  AlarmRule r = rule();
  ASSERT_TRUE(pass(r, 90.0, kStart));
  r.enabled = false;
  ASSERT_TRUE(pass(r, 90.0, kStart + 1000));
  EXPECT_TRUE(engine_->active_alarms().empty());
  EXPECT_EQ(history().at(0).recover_reason, "disabled");
  // Disabling ends the alarm without consulting a sample, so there is no recover value even though
  // the pass had one.
  EXPECT_EQ(history().at(0).recover_value, std::nullopt);

  r.enabled = true;
  ASSERT_TRUE(pass(r, 90.0, kStart + 2000));
  // Rules are matched by id alone. The same definition under a new id counts as r1 removed and
  // another rule added, and one pass does both: r1 goes to the history and r1-new raises, having
  // no delay.
  const AlarmRule renamed = rule("r1-new");
  ASSERT_TRUE(pass(renamed, 90.0, kStart + 3000));
  ASSERT_EQ(history().size(), 2u);
  EXPECT_EQ(history()[0].rule_id, "r1");
  EXPECT_EQ(history()[0].recover_reason, "disabled");
  EXPECT_EQ(engine_->active_alarms().at(0).rule_id, "r1-new");

  // A changed severity writes without recovering; a raised threshold recovers
  // and the history keeps the old limit.
  AlarmRule s = renamed;
  s.severity = AlarmSeverity::critical;
  std::int64_t before = changes();
  ASSERT_TRUE(pass(s, 90.0, kStart + 4000));
  // Exactly one row is written, the active alarm's own; a recovery would add an insert and a
  // delete.
  EXPECT_EQ(changes(), before + 1);
  EXPECT_EQ(engine_->active_alarms().at(0).severity, AlarmSeverity::critical);
  before = changes();
  // The sum is a different double from 90.0, as neighbours there lie about 1.4e-14 apart. The
  // engine treats so small a move as no change, which keeps noise in a sample from causing a write
  // in each pass.
  ASSERT_TRUE(pass(s, 90.0 + 1e-13, kStart + 5000));
  EXPECT_EQ(changes(), before) << "a move of 1e-13 writes nothing";
  s.threshold = 95.0;
  ASSERT_TRUE(pass(s, 90.0, kStart + 6000));
  EXPECT_TRUE(engine_->active_alarms().empty());
  EXPECT_EQ(history()[0].recover_reason, "normal");
  // The record takes the limit the alarm was active under, not the 95 that ended it.
  EXPECT_EQ(history()[0].limit_value, 80.0);
  // Two alarms ended as "disabled" and one as "normal".
  EXPECT_EQ(engine_->history_total(), 3u);
}

TEST_F(Engine, RemindersAfterTheDelayThenEveryCooldown) {
  AlarmRule r = rule();
  r.notify_after_min = 10;
  // A cooldown of 0 behaves as one minute: after the reminder at 10:00 the pass at 10:30 writes
  // nothing and the one at 11:00 does. Without that floor each pass would remind again.
  r.notify_cooldown_min = 0;
  ASSERT_TRUE(pass(r, 90.0, kStart));
  struct Step {
    std::int64_t at_min_ms;
    bool writes;
  };
  const Step steps[] = {{9 * 60'000, false},  {10 * 60'000, true}, {10 * 60'000 + 30'000, false},
                        {11 * 60'000, true},  {12 * 60'000, true}};
  // The sample stays at 90, so a change in the count can only come from a reminder, which rewrites
  // one row.
  for (const auto& s : steps) {
    const std::int64_t before = changes();
    ASSERT_TRUE(pass(r, 90.0, kStart + s.at_min_ms));
    EXPECT_EQ(changes() - before, s.writes ? 1 : 0) << s.at_min_ms;
  }
  const ActiveAlarm a = engine_->active_alarms().at(0);
  EXPECT_TRUE(a.notify_due);
  // Holds the latest reminder, the one at minute 12, not the first.
  EXPECT_EQ(a.notified_at, "2026-01-01 08:12:00");
}

TEST_F(Engine, MessagesSnapshotsAndIds) {
  tags_ = {tag_def("PT1", "", "MPa"),
           tag_def("TT1", "出口温度", "℃")};
  AlarmRule p1 = rule("p1", 1.2);
  p1.tag = "PT1";
  p1.name = "P1 outlet pressure";
  p1.device_name = "P1";
  // The list is cleaned on the way into the snapshot: names are trimmed, blanks dropped, and the
  // rule's own tag comes first and only once. The result is PT1, TT1, ZZ.
  p1.snapshot_tags = {" TT1 ", "", "PT1", "ZZ"};
  AlarmRule p2 = p1;
  p2.id = "p2";
  p2.device_name = "P2";
  AlarmRule fixed = p1;
  fixed.id = "p3";
  fixed.message = " 压力过高 ";
  LiveValues latest = values(1.25, PointQuality::good, "PT1");
  // A snapshot copies samples as they are, so this text value and its uncertain quality must both
  // arrive unchanged.
  latest["TT1"] = LiveValue{"TT1", PointValue("x"), PointQuality::uncertain, "", ""};
  const std::vector<AlarmRule> rules = {p1, p2, fixed};
  ASSERT_TRUE(pass(rules, latest, kStart));

  std::map<std::string, ActiveAlarm> by_rule;
  for (const auto& a : engine_->active_alarms()) by_rule[a.rule_id] = a;
  ASSERT_EQ(by_rule.size(), 3u);
  // The device name goes in front only where the rule name does not already carry it: "P1 outlet
  // pressure" stays as it is for P1 and gains a prefix for P2. A message set on the rule is used
  // untouched, blanks included.
  EXPECT_EQ(by_rule["p1"].message, "P1 outlet pressure（触发 1.25MPa，限值 1.2MPa）");
  EXPECT_EQ(by_rule["p2"].message, "P2 P1 outlet pressure（触发 1.25MPa，限值 1.2MPa）");
  EXPECT_EQ(by_rule["p3"].message, " 压力过高 ");

  const auto& snap = by_rule["p1"].snapshot;
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].tag, "PT1");
  // PT1 has an empty description, so its tag name serves as the label.
  EXPECT_EQ(snap[0].label, "PT1");
  EXPECT_EQ(snap[1].tag, "TT1");
  EXPECT_EQ(snap[1].label, "出口温度");
  EXPECT_EQ(snap[1].quality, PointQuality::uncertain);
  EXPECT_EQ(snap[1].value, PointValue("x"));
  EXPECT_EQ(snap[2].tag, "ZZ");
  // ZZ has no sample in this pass. It keeps its place in the snapshot, marked as not initialised
  // and without a value.
  EXPECT_EQ(snap[2].quality, PointQuality::not_inited);
  EXPECT_EQ(snap[2].value, std::nullopt);

  // Rules raise in list order; the ids differ only in the sequence, rising by one.
  const std::string prefix = fmt::format("alm-{}-{:x}-", kStart, engine_->id_salt());
  const auto seq = [&](const std::string& id) {
    EXPECT_TRUE(id.starts_with(prefix)) << id;
    return std::stoull(id.substr(prefix.size()));
  };
  EXPECT_EQ(seq(by_rule["p2"].id), seq(by_rule["p1"].id) + 1);
  // The salt is the low 32 bits of the creation time in nanoseconds, read from the clock. The
  // product is about 1.77e18 and still fits in 64 bits.
  EXPECT_EQ(engine_->id_salt(), static_cast<std::uint32_t>(kStart * 1'000'000));
}

TEST_F(Engine, AnIdTheHistoryHoldsIsSkipped) {
  // Fill the history with the next few ids this engine would form.
  const AlarmRule r = rule();
  ASSERT_TRUE(pass(r, 90.0, kStart));
  const std::string first = engine_->active_alarms().at(0).id;
  const auto dash = first.rfind('-');
  // If the first id ends in 1, the loop below stores ids ending in 2, 3 and 4, and the next alarm
  // must end in 5 or higher.
  const std::uint64_t next = std::stoull(first.substr(dash + 1)) + 1;
  sql::Connection other = side();
  for (std::uint64_t s = next; s < next + 3; ++s) {
    ASSERT_TRUE(other.execute(
        "INSERT INTO alarm_history (id, rule_id, rule_name, tag, device_name, group_name, "
        "severity, condition, message, trigger_value, limit_value, unit, triggered_at, "
        "recovered_at, recovered_at_ms, duration_sec, duration_min, duration_hour, "
        "recover_reason) VALUES (?1, 'x', '', '', '', '', 'low', 'high', '', 0, 0, '', '', '', "
        "?2, 0, 0, 0, 'normal')",
        fmt::format("{}{}", first.substr(0, dash + 1), s), kStart));
  }
  ASSERT_TRUE(pass(r, 70.0, kStart));  // recovers at the same millisecond
  // All passes so far use kStart because the time is part of the id; at a later millisecond the
  // prepared ids could not collide.
  ASSERT_TRUE(pass(r, 90.0, kStart));
  const std::string raised = engine_->active_alarms().at(0).id;
  EXPECT_GE(std::stoull(raised.substr(raised.rfind('-') + 1)), next + 3);
  // This is where a reused id would hurt: the history's unique id would refuse the move and the
  // alarm could not recover.
  ASSERT_TRUE(pass(r, 70.0, kStart + 1000));
  EXPECT_TRUE(engine_->active_alarms().empty()) << "the new id can recover";
}

TEST_F(Engine, WriteFailuresKeepStateAndThePassGoesOn) {
  sql::Connection other = side();
  // A trigger is stored in the file, so it fires for the engine's connection as well. ABORT undoes
  // the refused statement but leaves the surrounding transaction open, which lets r2 be written in
  // the same pass.
  ASSERT_TRUE(other.execute_batch(
      "CREATE TRIGGER no_raise BEFORE INSERT ON alarm_active "
      "WHEN NEW.rule_id = 'r1' BEGIN SELECT RAISE(ABORT, 'raise refused'); END;"));
  const std::vector<AlarmRule> rules = {rule("r1"), rule("r2")};
  // The pass reports the error after it has gone through the remaining rules, so a failed result
  // does not mean that nothing changed.
  auto failed = pass(rules, values(90.0), kStart);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "raise refused");
  ASSERT_EQ(engine_->active_alarms().size(), 1u) << "the later rule still raised";
  EXPECT_EQ(engine_->active_alarms()[0].rule_id, "r2");

  ASSERT_TRUE(other.execute_batch("DROP TRIGGER no_raise"));
  ASSERT_TRUE(pass(rules, values(90.0), kStart + 1000));
  EXPECT_EQ(engine_->active_alarms().size(), 2u) << "still pending, raised at the next pass";

  ASSERT_TRUE(other.execute_batch(
      "CREATE TRIGGER no_move BEFORE INSERT ON alarm_history "
      "BEGIN SELECT RAISE(ABORT, 'move refused'); END;"));
  // Both recoveries are refused. Dropping the alarms from memory anyway would leave rows in the
  // file that the engine no longer knows of.
  auto recover_failed = pass(rules, values(10.0), kStart + 2000);
  ASSERT_FALSE(recover_failed);
  EXPECT_EQ(recover_failed.error().message(), "move refused");
  EXPECT_EQ(engine_->active_alarms().size(), 2u);
  // Counted on the other connection, which sees only what the engine has committed.
  auto rows = other.prepare("SELECT COUNT(*) FROM alarm_active");
  ASSERT_TRUE(rows && rows->step().value());
  EXPECT_EQ(rows->read_i64(0).value(), 2);
  EXPECT_EQ(engine_->history_total(), 0u);
}

// One pass that moves rA to the history, raises rB and rewrites rC, with one
// of its steps refused: after it, the file holds what memory holds, as an
// engine opened on it again sees.
TEST(EngineFailedStep, LeavesTheTablesAsMemoryHoldsThem) {
  struct Case {
    const char* label;
    const char* trigger;  // made on a second connection before the pass
    // Rule ids expected to be active after the pass, in sorted order, both in memory and in the
    // file.
    std::vector<std::string> active;
    // Rule ids expected in the history after the pass.
    std::vector<std::string> moved;
  };
  // A move is an insert into the history and a delete from the active table, so refusing either
  // half must leave rA active and no history row. The last case differs: RAISE(ROLLBACK) discards
  // the whole transaction, including the move of rA made before it. rA must still end up in the
  // history and rC rewritten, so the engine has to put such work back.
  const Case cases[] = {
      {"nothing refused", "", {"rB", "rC"}, {"rA"}},
      {"the raise refused",
       "CREATE TRIGGER t BEFORE INSERT ON alarm_active WHEN NEW.rule_id = 'rB' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       {"rC"},
       {"rA"}},
      {"the history row refused: its active row stays",
       "CREATE TRIGGER t BEFORE INSERT ON alarm_history BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       {"rA", "rB", "rC"},
       {}},
      {"the delete refused",
       "CREATE TRIGGER t BEFORE DELETE ON alarm_active BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       {"rA", "rB", "rC"},
       {}},
      {"a step that ends the pass's transaction after the move",
       "CREATE TRIGGER t BEFORE INSERT ON alarm_active WHEN NEW.rule_id = 'rB' "
       "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END;",
       {"rC"},
       {"rA"}},
  };
  const auto on = [](std::string id, std::string tag, double threshold) {
    AlarmRule r = rule(std::move(id), threshold);
    r.tag = std::move(tag);
    return r;
  };
  // rB and rC share a tag but not a limit. TT2 at 60 raises only rC, above 50; at 90 it raises rB
  // too and changes rC's current value. TT1 going from 90 to 10 recovers rA.
  const std::vector<AlarmRule> rules = {on("rA", "TT1", 80.0), on("rB", "TT2", 80.0),
                                        on("rC", "TT2", 50.0)};
  const auto two = [](double tt1, double tt2) {
    LiveValues out = values(tt1);
    out.merge(values(tt2, PointQuality::good, "TT2"));
    return out;
  };
  // Sorted because active_alarms() has an order of its own, which is not the point here.
  const auto ids = [](const std::vector<ActiveAlarm>& alarms) {
    std::vector<std::string> out;
    for (const ActiveAlarm& a : alarms) out.push_back(a.rule_id);
    std::ranges::sort(out);
    return out;
  };
  const std::vector<TagDef> tags = {tag_def("TT1", "出口温度", "℃")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    halvane_test::TempDir dir;
    const auto path = dir.root() / "alarms.sqlite";
    halvane_test::ManualClock clock{kStart};
    auto engine = StoredAlarmEngine::create(AlarmDb::open(path).value(), clock).value();
    ASSERT_TRUE(engine->evaluate(rules, two(90.0, 60.0), tags, {}, kStart));
    ASSERT_EQ(ids(engine->active_alarms()), (std::vector<std::string>{"rA", "rC"}));
    // The trigger is added after the first pass, which needs its inserts to succeed. The
    // connection closes at the end of the block, before the engine writes again.
    if (*c.trigger != '\0') {
      auto side = sql::Connection::open(path, sql::OpenFlags::read_write);
      ASSERT_TRUE(side && side->execute_batch(c.trigger));
    }

    auto done = engine->evaluate(rules, two(10.0, 90.0), tags, {}, kStart + 1000);
    EXPECT_EQ(done.has_value(), *c.trigger == '\0');
    EXPECT_EQ(ids(engine->active_alarms()), c.active);
    const auto history_of = [](StoredAlarmEngine& e) {
      std::vector<std::string> out;
      const auto rows = e.query_history_range(std::nullopt, std::nullopt, 50, 0).value();
      for (const auto& h : rows) out.push_back(h.rule_id);
      return out;
    };
    const std::vector<std::string> moved = history_of(*engine);
    EXPECT_EQ(moved, c.moved);

    // A fresh engine knows only what the file holds, so comparing it with the same lists proves
    // that memory and file agree.
    auto again = StoredAlarmEngine::create(AlarmDb::open(path).value(), clock).value();
    EXPECT_EQ(ids(again->active_alarms()), c.active) << "the file's active alarms";
    for (const ActiveAlarm& a : again->active_alarms()) {
      if (a.rule_id == "rC") {
        // The first pass stored 60 for rC, so 90 can only come from the second pass, whichever
        // step was refused.
        EXPECT_EQ(a.current_value, 90.0) << "the rewrite of rC stands";
      }
    }
    EXPECT_EQ(history_of(*again), c.moved) << "the file's history";
  }
}

TEST_F(Engine, OrderingOfAlarmsAndShelves) {
  std::vector<AlarmRule> rules;
  const AlarmSeverity sev[] = {AlarmSeverity::high, AlarmSeverity::critical, AlarmSeverity::high};
  for (int i = 0; i < 3; ++i) {
    rules.push_back(rule("r" + std::to_string(i)));
    rules.back().severity = sev[i];
  }
  // Each pass adds one rule to the list, so r0, r1 and r2 raise one millisecond apart.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pass(std::span<const AlarmRule>(rules.data(), i + 1), values(90.0), kStart + i));
  }
  std::vector<std::string> order;
  for (const auto& a : engine_->active_alarms()) order.push_back(a.rule_id);
  // The critical alarm comes first; among equal severities the newer one leads, which puts r2
  // before r0.
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2", "r0"}));

  for (std::int64_t at : {kStart + 5000, kStart + 10'000}) {
    ASSERT_TRUE(engine_->db().upsert_shelf(
        {"s" + std::to_string(at), "", "", "", "", "", at}));
  }
  // The shelves were written straight to the database. A new engine is created to load them, as it
  // would after a restart.
  auto reopened = AlarmDb::open(path_);
  ASSERT_TRUE(reopened);
  auto e = StoredAlarmEngine::create(std::move(*reopened), clock_);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->active_shelves(kStart).size(), 2u);
  ASSERT_TRUE((*e)->evaluate(rules, values(90.0), tags_, {}, kStart + 5000));
  // Asked with kStart again, a time at which neither shelf has expired. The missing one was
  // therefore removed by the pass and not merely filtered out by this query.
  const auto left = (*e)->active_shelves(kStart);
  ASSERT_EQ(left.size(), 1u) << "a shelf expiring at the pass time is gone in that pass";
  EXPECT_EQ(left[0].expires_at_ms, kStart + 10'000);
}

TEST_F(Engine, PruneRunsFirstThenHourly) {
  // 180 days in milliseconds: 180 times 86,400,000.
  constexpr std::int64_t kKeep = 15'552'000'000;
  sql::Connection other = side();
  auto add = [&](std::string id, std::int64_t at) {
    ASSERT_TRUE(other.execute(
        "INSERT INTO alarm_history (id, rule_id, rule_name, tag, device_name, group_name, "
        "severity, condition, message, trigger_value, limit_value, unit, triggered_at, "
        "recovered_at, recovered_at_ms, duration_sec, duration_min, duration_hour, "
        "recover_reason) VALUES (?1, 'x', '', '', '', '', 'low', 'high', '', 0, 0, '', '', '', "
        "?2, 0, 0, 0, 'normal')",
        id, at));
  };
  // At kStart the first row is 1 ms older than the cut-off and goes. The second is 1000 ms younger
  // and stays.
  add("old", kStart - kKeep - 1);
  add("edge", kStart - kKeep + 1000);
  auto reopened = AlarmDb::open(path_);
  ASSERT_TRUE(reopened);
  // Created after the rows are in, so that its starting total includes both and its first pass is
  // still to come.
  auto e = StoredAlarmEngine::create(std::move(*reopened), clock_);
  ASSERT_TRUE(e);
  StoredAlarmEngine& engine = **e;
  EXPECT_EQ(engine.history_total(), 2u);
  ASSERT_TRUE(engine.evaluate({}, {}, tags_, {}, kStart));
  EXPECT_EQ(engine.history_total(), 1u) << "the first pass prunes";
  // The cut-off has moved 2000 ms and now lies 1000 ms past the second row. It survives only
  // because the next prune is due an hour after the first.
  ASSERT_TRUE(engine.evaluate({}, {}, tags_, {}, kStart + 2000));
  EXPECT_EQ(engine.history_total(), 1u) << "aged past the cut-off, but no prune yet";
  ASSERT_TRUE(engine.evaluate({}, {}, tags_, {}, kStart + 3'600'000));
  EXPECT_EQ(engine.history_total(), 0u);
}

TEST(AlarmHelpers, DurationsAndValueTexts) {
  using quarn_alarm::engine::alarm_durations;
  using quarn_alarm::engine::format_value;
  // The span is 90,500 ms. Seconds are cut to 90, and minutes and hours follow from that whole
  // number: 90 / 60 = 1.5 and 90 / 3600 = 0.025. Taken from the milliseconds, the minutes would be
  // about 1.508.
  const auto d = alarm_durations(1000, 91'500);
  EXPECT_EQ(d.sec, 90);
  EXPECT_EQ(d.min, 1.5);
  EXPECT_EQ(d.hour, 0.025);
  // An end before the start gives zero, not a negative duration.
  EXPECT_EQ(alarm_durations(5000, 1000).sec, 0);
  // The true difference does not fit in 64 bits. It is held at the largest value before the
  // division by 1000, where a plain subtraction would overflow.
  EXPECT_EQ(alarm_durations(std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max())
                .sec,
            std::numeric_limits<std::int64_t>::max() / 1000);

  // At most three decimals are kept and trailing zeros dropped, so 0.1234 becomes 0.123 and 0.0004
  // becomes 0. A negative value that rounds to zero keeps its sign. Whole numbers beyond the
  // 64-bit range are held at its ends, as the two rows with 1e20 show.
  const struct {
    double in;
    const char* text;
  } rows[] = {{12.0, "12"},     {12.5, "12.5"},  {0.1234, "0.123"},
              {0.0004, "0"},    {-0.0004, "-0"}, {1e20, "9223372036854775807"},
              {-1e20, "-9223372036854775808"}, {1.25, "1.25"}};
  for (const auto& r : rows) EXPECT_EQ(format_value(r.in), r.text) << r.in;
}

}  // namespace
