// The operator actions over a real database file: acknowledgement, shelving
// and unshelving, with what they leave in memory and on disk, and the null
// engine's answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "alarm/engine/stored_alarm_engine.hpp"
#include "core/sqlite/connection.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace sql = quarn_core::sqlite;
using quarn_alarm::engine::ActiveAlarm;
using quarn_alarm::engine::AlarmShelve;
using quarn_alarm::engine::NullAlarmEngine;
using quarn_alarm::engine::PointQuality;
using quarn_alarm::engine::StoredAlarmEngine;
using quarn_alarm::store::AlarmDb;
using quarn_core::alarm::AlarmRule;
using quarn_core::tag_table::LiveValue;
using quarn_core::tag_table::LiveValues;

constexpr std::int64_t kT0 = 1'767'225'600'000;  // 2026-01-01 08:00:00 at +8 h
constexpr std::int64_t kMinute = 60'000;
// The text both engines give for a duration outside the range. NullEngineActions also uses it to
// tell a bad duration from its other refusal.
constexpr const char* kDurationMessage = "屏蔽时长需在 1 分钟至 7 天（10080 分钟）之间";

// Each rule watches a tag of its own, so one pass can drive several rules apart from each other.
// The tests feed 90 against the threshold of 80, and with no delay set a single pass raises the
// alarm.
AlarmRule action_rule(std::string id) {
  AlarmRule r;
  r.id = id;
  r.name = "规则 " + id;
  r.tag = "T_" + id;
  r.threshold = 80.0;
  return r;
}

// Runs the engine over a database file and looks at the result from two sides: active() and
// active_shelves() show the engine's memory, stored() and stored_shelves() read the file through a
// new connection. Time is passed in with each call, and the tests leave clock_ where it is.
class Actions : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open() {
    // Called again within a test, open() acts as a restart. The old engine goes first, so the new
    // one knows only what the file holds.
    engine_.reset();
    auto db = AlarmDb::open(path_);
    ASSERT_TRUE(db) << db.error().joined();
    auto e = StoredAlarmEngine::create(std::move(*db), clock_);
    ASSERT_TRUE(e) << e.error().joined();
    engine_ = std::move(*e);
  }

  // One pass over `rules`, each tag at `value`.
  quarn_core::Status pass(const std::vector<AlarmRule>& rules, double value, std::int64_t at_ms) {
    LiveValues latest;
    for (const AlarmRule& r : rules)
      latest[r.tag] = LiveValue{r.tag, value, PointQuality::good, "", "test"};
    return engine_->evaluate(rules, latest, {}, {}, at_ms);
  }
  // Raises one alarm per rule at kT0.
  void raise(const std::vector<AlarmRule>& rules) {
    // A failed ASSERT in a helper leaves the helper, not the test; the calling test goes on with
    // the failure recorded.
    ASSERT_TRUE(pass(rules, 90.0, kT0));
    ASSERT_EQ(engine_->active_alarms().size(), rules.size());
  }
  // SQLite counts the rows changed through this one connection since it was opened. Equal values
  // before and after a call mean the engine changed no row; what side() writes does not show up
  // here.
  std::int64_t changes() { return engine_->db().connection().total_changes(); }
  // A second connection, used to plant triggers and rows beneath the running engine. A trigger
  // belongs to the database, so it also fires on the engine's own writes. The timeout lets it wait
  // up to 5 seconds for a lock.
  sql::Connection side() {
    auto c = sql::Connection::open(path_, sql::OpenFlags::read_write);
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->busy_timeout(5000));
    return std::move(*c);
  }
  // The stored active row of a rule as the store reads it back.
  std::optional<ActiveAlarm> stored(const std::string& rule_id) {
    // Opened anew for each call, so the answer comes from the file and not from anything the
    // engine holds.
    auto db = AlarmDb::open(path_);
    EXPECT_TRUE(db);
    const std::vector<ActiveAlarm> rows = db->load_active().value();
    for (const ActiveAlarm& a : rows)
      if (a.rule_id == rule_id) return a;
    return std::nullopt;
  }
  std::vector<AlarmShelve> stored_shelves() {
    auto db = AlarmDb::open(path_);
    EXPECT_TRUE(db);
    return db->load_shelves().value();
  }
  const ActiveAlarm* active(const std::string& rule_id) {
    for (const auto& a : engine_->active_alarms())
      if (a.rule_id == rule_id) {
        // The copy in last_ lets the pointer outlive the loop. It is overwritten by the next call
        // that finds an alarm, so a result must be used before asking for another rule.
        last_ = a;
        return &last_;
      }
    return nullptr;
  }

  // The order of the members matters: path_ is built from dir_, and since destruction runs
  // backwards, engine_ closes the database before the folder is removed.
  halvane_test::TempDir dir_;
  std::filesystem::path path_ = dir_.root() / "data" / "alarms.sqlite";
  halvane_test::ManualClock clock_{kT0};
  std::unique_ptr<StoredAlarmEngine> engine_;
  ActiveAlarm last_;
};

TEST_F(Actions, AcknowledgeByRuleIdOrAlarmIdOnce) {
  raise({action_rule("r1"), action_rule("r2")});
  // Taken from the raised alarm, so the two calls below address one alarm by its rule and the
  // other by its own id.
  const std::string alarm_id = active("r2")->id;

  auto by_rule = engine_->acknowledge("r1", "  张三 ", "\u3000已知 ", kT0 + 5000);
  ASSERT_TRUE(by_rule) << by_rule.error().joined();
  EXPECT_TRUE(by_rule->acknowledged);
  EXPECT_EQ(by_rule->ack_by, "张三");
  // Times are written as local time at +8 h: five seconds after kT0 is 08:00:05.
  EXPECT_EQ(by_rule->ack_at, "2026-01-01 08:00:05");
  EXPECT_EQ(by_rule->ack_note, "已知");
  EXPECT_EQ(stored("r1"), *by_rule);

  // Nothing is left of this name after trimming, so the default 值班员 takes its place. A blank note
  // simply stays empty.
  auto by_alarm = engine_->acknowledge(alarm_id, " \u3000\t", "   ", kT0 + 6000);
  ASSERT_TRUE(by_alarm) << by_alarm.error().joined();
  EXPECT_EQ(by_alarm->rule_id, "r2");
  EXPECT_EQ(by_alarm->ack_by, "值班员");
  EXPECT_EQ(by_alarm->ack_note, "");
  EXPECT_EQ(stored("r2"), *by_alarm);

  // A second acknowledgement keeps the first and writes nothing.
  const std::int64_t before = changes();
  // Another name, another note and a later time: equality with the first answer shows that none of
  // them was taken over.
  auto again = engine_->acknowledge(alarm_id, "李四", "再次", kT0 + 9000);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *by_alarm);
  EXPECT_EQ(changes(), before);

  // The message repeats the id as given, so for an empty one it ends at the colon.
  for (const char* unknown : {"x", "", "alm-unknown"}) {
    auto missing = engine_->acknowledge(unknown, "", "", kT0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), std::string("找不到活动报警：") + unknown);
    EXPECT_EQ(missing.error().kind(), quarn_core::ErrorKind::not_found);
  }

  // Texts are stored as given; the cut to 200 characters is the endpoints'.
  ASSERT_TRUE(pass({action_rule("r1"), action_rule("r2"), action_rule("r3")}, 90.0, kT0 + 10'000));
  const std::string long_text(10'000, 'x');
  auto long_ack = engine_->acknowledge("r3", long_text, long_text, kT0 + 11'000);
  ASSERT_TRUE(long_ack);
  EXPECT_EQ(stored("r3")->ack_by, long_text);
  EXPECT_EQ(stored("r3")->ack_note, long_text);
}

// r2 is acknowledged beforehand, so the count is 2 of 3 and its name must remain 先到. A second call
// finds nothing left to do, returns 0 and writes no row.
TEST_F(Actions, AcknowledgeAllCountsOnlyTheUnacknowledged) {
  raise({action_rule("r1"), action_rule("r2"), action_rule("r3")});
  ASSERT_TRUE(engine_->acknowledge("r2", "先到", "", kT0));
  auto n = engine_->acknowledge_all(" 班长 ", " 批量 ", kT0 + 1000);
  ASSERT_TRUE(n) << n.error().joined();
  EXPECT_EQ(*n, 2u);
  for (const char* id : {"r1", "r3"}) {
    EXPECT_EQ(active(id)->ack_by, "班长");
    EXPECT_EQ(active(id)->ack_note, "批量");
    EXPECT_EQ(active(id)->ack_at, "2026-01-01 08:00:01");
    EXPECT_EQ(stored(id), *active(id));
  }
  EXPECT_EQ(active("r2")->ack_by, "先到");

  const std::int64_t before = changes();
  auto none = engine_->acknowledge_all("", "", kT0 + 2000);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(changes(), before);
}

TEST_F(Actions, AcknowledgeAllStopsAtTheFirstWriteError) {
  raise({action_rule("r1"), action_rule("r2"), action_rule("r3")});
  sql::Connection other = side();
  // RAISE(ABORT) undoes the update that fired the trigger and hands its text back as the error
  // message. Only the row of r2 is refused, so the alarms before and after it show how far the
  // call got.
  ASSERT_TRUE(other.execute_batch(
      "CREATE TRIGGER no_ack BEFORE UPDATE ON alarm_active WHEN OLD.rule_id = 'r2' "
      "BEGIN SELECT RAISE(ABORT, 'ack refused'); END;"));
  auto n = engine_->acknowledge_all("", "", kT0 + 1000);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "ack refused");
  EXPECT_EQ(n.error().kind(), quarn_core::ErrorKind::internal) << "the server's own failure";

  // The three alarms show the order of work. r1 is done in memory and on disk; r2 was changed in
  // memory before its write failed; r3 was not reached. What was done before the error is not
  // taken back.
  EXPECT_TRUE(active("r1")->acknowledged);
  EXPECT_TRUE(stored("r1")->acknowledged);
  EXPECT_TRUE(active("r2")->acknowledged) << "memory only";
  EXPECT_FALSE(stored("r2")->acknowledged);
  EXPECT_FALSE(active("r3")->acknowledged);
  EXPECT_FALSE(stored("r3")->acknowledged);

  // A single acknowledgement that fails stays done in memory; the row catches up later.
  ASSERT_TRUE(other.execute_batch(
      "CREATE TRIGGER no_ack3 BEFORE UPDATE ON alarm_active WHEN OLD.rule_id = 'r3' "
      "BEGIN SELECT RAISE(ABORT, 'ack3 refused'); END;"));
  // The first trigger is still in place but only stops r2, so the refusal here comes from the
  // second one.
  auto one = engine_->acknowledge("r3", "赵六", "", kT0 + 2000);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "ack3 refused");
  EXPECT_EQ(one.error().kind(), quarn_core::ErrorKind::not_found)
      << "answered as no active alarm to acknowledge";
  // Memory keeps the name although the row does not have it yet.
  EXPECT_EQ(active("r3")->ack_by, "赵六");
  EXPECT_FALSE(stored("r3")->acknowledged);
}

// Both ends of the range are accepted and their neighbours refused. A refusal must leave no trace,
// so each row looks for the shelf in memory and in the file, and the two have to agree.
TEST_F(Actions, ShelvingDurations) {
  const struct Row {
    std::uint32_t minutes;
    bool accepted;
  } rows[] = {{1, true},
              {10080, true},
              {0, false},
              {10081, false},
              {std::numeric_limits<std::uint32_t>::max(), false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.minutes);
    const AlarmRule r = action_rule("d" + std::to_string(row.minutes));
    auto shelf = engine_->shelve_rule(r, row.minutes, " 王五 ", " 检修 ", kT0);
    const auto shelves = engine_->active_shelves(kT0);
    const bool listed = std::any_of(shelves.begin(), shelves.end(),
                                    [&](const AlarmShelve& s) { return s.rule_id == r.id; });
    const auto rows_stored = stored_shelves();
    const bool kept = std::any_of(rows_stored.begin(), rows_stored.end(),
                                  [&](const AlarmShelve& s) { return s.rule_id == r.id; });
    EXPECT_EQ(listed, row.accepted);
    EXPECT_EQ(kept, row.accepted);
    if (!row.accepted) {
      ASSERT_FALSE(shelf);
      EXPECT_EQ(shelf.error().message(), kDurationMessage);
      continue;
    }
    ASSERT_TRUE(shelf) << shelf.error().joined();
    EXPECT_EQ(shelf->rule_name, r.name);
    EXPECT_EQ(shelf->shelved_by, "王五");
    EXPECT_EQ(shelf->reason, "检修");
    EXPECT_EQ(shelf->shelved_at, "2026-01-01 08:00:00");
    // Multiplied in 64 bits. For the longest duration 10080 × 60000 gives 604800000 ms, seven days
    // after kT0, which is the 2026-01-08 08:00:00 checked below.
    EXPECT_EQ(shelf->expires_at_ms, kT0 + std::int64_t{row.minutes} * kMinute);
  }
  const auto shelves = engine_->active_shelves(kT0);
  // One shelf for each accepted row; the second is the seven-day one. The last check also requires
  // memory and file to list them in the same order.
  ASSERT_EQ(shelves.size(), 2u);
  EXPECT_EQ(shelves[1].expires_at, "2026-01-08 08:00:00");
  EXPECT_EQ(stored_shelves(), shelves);
}

// Shelving ends an active alarm: it leaves memory and its stored row, and appears once in the
// history with the reason "shelved". No reading ended it, so there is no recovery value, and its
// recovery time is the time of shelving.
TEST_F(Actions, ShelvingRecoversTheActiveAlarmAndReplacesTheShelf) {
  const AlarmRule r = action_rule("r1");
  raise({r});
  auto shelf = engine_->shelve_rule(r, 60, "", "", kT0 + 1000);
  ASSERT_TRUE(shelf) << shelf.error().joined();
  EXPECT_EQ(shelf->shelved_by, "值班员");
  EXPECT_TRUE(engine_->active_alarms().empty());
  auto history = engine_->query_history_range(std::nullopt, std::nullopt, 10, 0).value();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].recover_reason, "shelved");
  EXPECT_EQ(history[0].recover_value, std::nullopt);
  EXPECT_EQ(history[0].recovered_at, shelf->shelved_at);
  EXPECT_FALSE(stored("r1"));

  // Shelved again for less: the new expiry holds, in memory and on disk.
  auto shorter = engine_->shelve_rule(r, 5, "", "", kT0 + 2000);
  ASSERT_TRUE(shorter);
  ASSERT_EQ(engine_->active_shelves(kT0 + 2000).size(), 1u);
  EXPECT_EQ(engine_->active_shelves(kT0 + 2000)[0].expires_at_ms, kT0 + 2000 + 5 * kMinute);
  EXPECT_EQ(stored_shelves(), std::vector{*shorter});

  // While shelved the condition raises nothing; at its expiry the shelf is gone.
  const std::int64_t expiry = shorter->expires_at_ms;
  // The last millisecond before the expiry is still covered, the expiry itself no longer. The pass
  // at that moment drops the shelf from memory and file and, in the same run, raises the alarm
  // again.
  ASSERT_TRUE(pass({r}, 90.0, expiry - 1));
  EXPECT_TRUE(engine_->active_alarms().empty());
  ASSERT_TRUE(pass({r}, 90.0, expiry));
  EXPECT_TRUE(engine_->active_shelves(expiry).empty());
  EXPECT_TRUE(stored_shelves().empty());
  EXPECT_EQ(engine_->active_alarms().size(), 1u) << "a delay of 0 raises in the pass itself";
}

TEST_F(Actions, ShelvingClearsPendingAndAFailedRecoveryKeepsTheShelf) {
  AlarmRule r = action_rule("r1");
  r.delay_sec = 10;
  ASSERT_TRUE(pass({r}, 90.0, kT0));  // pending from kT0
  // No pass runs between shelving and unshelving, so the loss of the pending state comes from
  // these calls and not from an evaluation.
  ASSERT_TRUE(engine_->shelve_rule(r, 1, "", "", kT0 + 1000));
  ASSERT_TRUE(engine_->unshelve_rule("r1").value());
  // Pending restarted: 10 s after the first pass is not enough.
  ASSERT_TRUE(pass({r}, 90.0, kT0 + 10'000));
  EXPECT_TRUE(engine_->active_alarms().empty());
  ASSERT_TRUE(pass({r}, 90.0, kT0 + 19'000));
  EXPECT_TRUE(engine_->active_alarms().empty());
  ASSERT_TRUE(pass({r}, 90.0, kT0 + 20'000));
  ASSERT_EQ(engine_->active_alarms().size(), 1u) << "raised after the rule's delay";

  sql::Connection other = side();
  // Blocks the insert into the history, the step that recovers the active alarm, while the shelf
  // itself can still be written.
  ASSERT_TRUE(
      other.execute_batch("CREATE TRIGGER no_move BEFORE INSERT ON alarm_history "
                          "BEGIN SELECT RAISE(ABORT, 'move refused'); END;"));
  auto failed = engine_->shelve_rule(r, 30, "", "", kT0 + 30'000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "move refused");
  EXPECT_EQ(failed.error().kind(), quarn_core::ErrorKind::invalid_input);
  // The call reports an error, yet the shelf holds in memory and on disk and the alarm is still
  // active. A caller must not read the error as "not shelved".
  EXPECT_EQ(engine_->active_shelves(kT0 + 30'000).size(), 1u);
  EXPECT_EQ(stored_shelves().size(), 1u);
  EXPECT_EQ(engine_->active_alarms().size(), 1u);

  ASSERT_TRUE(other.execute_batch("DROP TRIGGER no_move"));
  // The value is still above the threshold, so the alarm ends here because of the shelf alone.
  ASSERT_TRUE(pass({r}, 90.0, kT0 + 31'000));
  EXPECT_TRUE(engine_->active_alarms().empty()) << "the next pass recovers it as shelved";
  EXPECT_EQ(
      engine_->query_history_range(std::nullopt, std::nullopt, 10, 0).value().at(0).recover_reason,
      "shelved");
}

// Here the shelf's own row is refused, unlike the failed recovery above. Neither the shelf in
// memory nor the active alarm may change before that row is written; otherwise the alarm would be
// gone with no shelf to account for it.
TEST_F(Actions, AFailedShelfWriteChangesNothing) {
  const AlarmRule r = action_rule("r1");
  raise({r});
  sql::Connection other = side();
  ASSERT_TRUE(
      other.execute_batch("CREATE TRIGGER no_shelf BEFORE INSERT ON alarm_shelve "
                          "BEGIN SELECT RAISE(ABORT, 'shelf refused'); END;"));
  auto failed = engine_->shelve_rule(r, 30, "", "", kT0 + 1000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "shelf refused");
  EXPECT_EQ(failed.error().kind(), quarn_core::ErrorKind::invalid_input) << "the shelve is refused";
  EXPECT_TRUE(engine_->active_shelves(kT0).empty());
  EXPECT_EQ(engine_->active_alarms().size(), 1u);
}

TEST_F(Actions, Unshelving) {
  // No shelf: false, and the delete still runs.
  const std::int64_t before = changes();
  auto none = engine_->unshelve_rule("nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  sql::Connection other = side();
  // Written past the running engine, which therefore has no such shelf in memory. It would expire
  // an hour after kT0, so it has not run out when it is deleted.
  ASSERT_TRUE(
      other.execute_batch("INSERT INTO alarm_shelve VALUES ('ghost','g','x','',"
                          "'2026-01-01 08:00:00','2026-01-01 09:00:00'," +
                          std::to_string(kT0 + 3'600'000) + ")"));
  auto ghost = engine_->unshelve_rule("ghost");
  ASSERT_TRUE(ghost);
  EXPECT_FALSE(*ghost) << "not in memory";
  EXPECT_TRUE(stored_shelves().empty()) << "the stored row is deleted all the same";
  EXPECT_EQ(changes(), before + 1);

  // A failing delete returns the error; memory forgets, the row returns at the next start.
  const AlarmRule r = action_rule("r1");
  ASSERT_TRUE(engine_->shelve_rule(r, 60, "", "", kT0));
  // Planted after the shelf was stored, so it meets only the delete.
  ASSERT_TRUE(
      other.execute_batch("CREATE TRIGGER no_delete BEFORE DELETE ON alarm_shelve "
                          "BEGIN SELECT RAISE(ABORT, 'delete refused'); END;"));
  auto failed = engine_->unshelve_rule("r1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "delete refused");
  // The shelf leaves memory even though its row could not be deleted. From here the two disagree
  // until the engine is opened again and loads the row.
  EXPECT_TRUE(engine_->active_shelves(kT0).empty());
  open();
  ASSERT_EQ(engine_->active_shelves(kT0).size(), 1u);
  EXPECT_EQ(engine_->active_shelves(kT0)[0].rule_id, "r1");
}

// Without alarms or shelves the answers keep the form of the real engine: the same text for an
// unknown alarm, a count of 0, and false for a shelf that is not there. Shelving is refused, but
// the duration is checked first, so 0 minutes gets the duration message and 60 a different one.
TEST(NullEngineActions, AnswersAsAnEngineWithNothing) {
  NullAlarmEngine engine;
  auto ack = engine.acknowledge("r1", "", "", kT0);
  ASSERT_FALSE(ack);
  EXPECT_EQ(ack.error().message(), "找不到活动报警：r1");
  EXPECT_EQ(engine.acknowledge_all("", "", kT0).value(), 0u);
  EXPECT_FALSE(engine.unshelve_rule("r1").value());
  auto shelf = engine.shelve_rule(action_rule("r1"), 60, "", "", kT0);
  ASSERT_FALSE(shelf);
  EXPECT_NE(shelf.error().message(), kDurationMessage);
  EXPECT_EQ(engine.shelve_rule(action_rule("r1"), 0, "", "", kT0).error().message(), kDurationMessage);
}

}  // namespace
