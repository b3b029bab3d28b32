// The alarm database on real files: the schema and its one migration, the
// fixed columns of the upsert, the lenient row readers and the history moves.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "alarm/engine/stored_alarm_engine.hpp"
#include "alarm/store/alarm_db.hpp"
#include "core/sqlite/connection.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = quarn_core::sqlite;
using quarn_alarm::engine::ActiveAlarm;
using quarn_alarm::engine::AlarmCondition;
using quarn_alarm::engine::AlarmHistoryRecord;
using quarn_alarm::engine::AlarmSeverity;
using quarn_alarm::engine::PointQuality;
using quarn_alarm::engine::PointValue;
using quarn_alarm::store::AlarmDb;

// The create flag is needed because the schema test opens a path where no file exists yet; SQLite
// makes the file but not its folders.
constexpr sql::OpenFlags kRw = sql::OpenFlags::read_write | sql::OpenFlags::create;

// Goes round AlarmDb, so that a test can prepare a file no AlarmDb::open has touched.
sql::Connection side_connection(const fs::path& path) {
  auto db = sql::Connection::open(path, kRw);
  EXPECT_TRUE(db) << db.error().joined();
  return std::move(*db);
}

// Returns the names in table order. A failed prepare or step ends the loop with an empty or short
// list, which the size checks of the callers then report. The table name is pasted into the SQL
// text, so callers pass literals.
std::vector<std::string> columns(sql::Connection& db, std::string_view table) {
  auto stmt = db.prepare("SELECT name FROM pragma_table_info('" + std::string(table) + "')");
  std::vector<std::string> out;
  while (stmt && stmt->step().value_or(false)) out.push_back(stmt->read_text(0).value());
  return out;
}

// Condition, device ids and acknowledgement fields keep their defaults. The rule id is the key an
// upsert collides on; the alarm id is an ordinary column that the first insert settles.
ActiveAlarm alarm(std::string rule_id, std::string id) {
  ActiveAlarm a;
  a.id = std::move(id);
  a.rule_id = std::move(rule_id);
  a.rule_name = "出口温度高";
  a.tag = "TT1";
  a.device_name = "泵";
  a.group = "默认";
  a.severity = AlarmSeverity::high;
  a.message = "first";
  a.trigger_value = 81.0;
  a.current_value = 81.0;
  a.limit_value = 80.0;
  a.unit = "℃";
  a.triggered_at = "2026-01-01 08:00:00";
  // This value and the text above name different instants. The upsert test reads both back as
  // written, so the store does not derive one from the other.
  a.triggered_at_ms = 1000;
  a.snapshot = {{"TT1", "出口温度", PointValue(81.0), "℃", PointQuality::good}};
  return a;
}

// Carries no recovery time: the time that range queries and pruning go by is the second argument
// of move_to_history.
AlarmHistoryRecord history(std::string id, std::string rule_id) {
  AlarmHistoryRecord h;
  h.id = std::move(id);
  h.rule_id = std::move(rule_id);
  h.recover_reason = "normal";
  return h;
}

// Starts from a file whose alarm_active has 23 columns and one row, with no history or shelf table
// at all, and opens it twice.
TEST(AlarmDbSchema, AnOldFileGainsTheScreenColumnOnce) {
  halvane_test::TempDir dir;
  const fs::path path = dir.root() / "data" / "alarms.sqlite";
  fs::create_directories(path.parent_path());
  {
    // Lives in its own block so that this connection is closed before AlarmDb opens the file.
    sql::Connection old = side_connection(path);
    ASSERT_TRUE(old.execute_batch(
        "CREATE TABLE alarm_active (rule_id TEXT PRIMARY KEY, id TEXT NOT NULL, rule_name TEXT "
        "NOT NULL, tag TEXT NOT NULL, device_unit_id TEXT, device_name TEXT NOT NULL, group_name "
        "TEXT NOT NULL, severity TEXT NOT NULL, condition TEXT NOT NULL, message TEXT NOT NULL, "
        "trigger_value REAL NOT NULL, current_value REAL NOT NULL, limit_value REAL NOT NULL, "
        "unit TEXT NOT NULL, triggered_at TEXT NOT NULL, triggered_at_ms INTEGER NOT NULL, "
        "acknowledged INTEGER NOT NULL DEFAULT 0, ack_by TEXT NOT NULL DEFAULT '', ack_at TEXT "
        "NOT NULL DEFAULT '', ack_note TEXT NOT NULL DEFAULT '', snapshot_json TEXT NOT NULL "
        "DEFAULT '[]', notify_due INTEGER NOT NULL DEFAULT 0, notified_at TEXT NOT NULL DEFAULT "
        "'');"
        "INSERT INTO alarm_active (rule_id, id, rule_name, tag, device_unit_id, device_name, "
        "group_name, severity, condition, message, trigger_value, current_value, limit_value, "
        "unit, triggered_at, triggered_at_ms) VALUES ('r1', 'alm-1', 'n', 't', 'u1', 'd', 'g', "
        "'high', 'high', 'm', 1, 2, 3, '', '', 5);"));
  }
  // The first round has to add the column; the second finds it present and must leave it alone,
  // since adding it again would fail in SQLite as a duplicate column name.
  for (int open = 0; open < 2; ++open) {
    auto db = AlarmDb::open(path);
    ASSERT_TRUE(db) << db.error().joined();
    const auto cols = columns(db->connection(), "alarm_active");
    ASSERT_EQ(cols.size(), 24u);
    // SQLite appends an added column, so it stands last: 23 old columns plus one make 24.
    EXPECT_EQ(cols.back(), "device_screen_id");
    EXPECT_EQ(columns(db->connection(), "alarm_history").size(), 25u);
    EXPECT_EQ(columns(db->connection(), "alarm_shelve").size(), 7u);
    auto rows = db->load_active();
    ASSERT_TRUE(rows) << rows.error().joined();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].device_unit_id, "u1");
    // The old row has no value for the new column, which reads as nullopt, while the unit id it
    // already had is kept.
    EXPECT_EQ((*rows)[0].device_screen_id, std::nullopt);
  }
}

// After the good path come four opens that fail at different steps: making the folder, opening a
// folder as a file, a path with a NUL, and creating the schema. The message tells which step
// failed.
TEST(AlarmDbSchema, FoldersAndReopening) {
  halvane_test::TempDir dir;
  const fs::path path = dir.root() / "a" / "b" / "alarms.sqlite";
  {
    auto db = AlarmDb::open(path);
    ASSERT_TRUE(db) << db.error().joined();
    ASSERT_TRUE(db->upsert_active(alarm("r1", "alm-1")));
    // No active row exists for r0. The move still succeeds and adds its history row, and r1 stays
    // active, as the counts after reopening show.
    ASSERT_TRUE(db->move_to_history(history("alm-0", "r0"), 10));
  }
  auto again = AlarmDb::open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->load_active()->size(), 1u);
  EXPECT_EQ(again->count_history().value(), 1u);

  // A regular file stands where the parent folder should be, so the open fails before SQLite is
  // reached and the message names the folder, not the database path.
  dir.write("file", "x");
  auto blocked = AlarmDb::open(dir.root() / "file" / "alarms.sqlite");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "创建报警库目录失败：" + (dir.root() / "file").string());

  auto folder = AlarmDb::open(dir.root() / "a");  // a folder at the file's place
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "打开报警数据库失败：" + (dir.root() / "a").string());

  // The explicit length 3 keeps the bytes after the NUL, which a plain literal would lose. Only
  // the start of the message is compared.
  auto nul = AlarmDb::open(std::string("x\0y", 3));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().message().starts_with("打开报警数据库失败："));

  // SQLite does not read the header until the first statement runs, so opening this file succeeds
  // and the failure surfaces in the schema step, with SQLite's own text kept among the causes.
  dir.write("noise.sqlite", std::string(4096, '\x5a'));
  auto noise = AlarmDb::open(dir.root() / "noise.sqlite");
  ASSERT_FALSE(noise);
  EXPECT_EQ(noise.error().message(), "初始化报警 SQLite 表结构失败");
  EXPECT_EQ(noise.error().causes().at(0), "file is not a database");
}

TEST(AlarmDbUpsert, KeepsTheSixFixedColumnsAndReplacesTheRest) {
  auto db = AlarmDb::open_in_memory();
  ASSERT_TRUE(db);
  const ActiveAlarm first = alarm("r1", "alm-1");
  ASSERT_TRUE(db->upsert_active(first));

  // Same rule id, so this hits the existing row. It sets the other 23 columns: six that must keep
  // their first value and seventeen that must follow. A column on the wrong side of the upsert's
  // update list then shows in the comparison of whole alarms.
  ActiveAlarm second = alarm("r1", "alm-2");
  second.message = "second";
  second.trigger_value = 99.0;
  second.triggered_at = "2030-01-01 00:00:00";
  second.triggered_at_ms = 2000;
  second.snapshot.clear();
  second.rule_name = "renamed";
  second.tag = "TT2";
  second.device_screen_id = "s1";
  second.device_unit_id = "u1";
  second.device_name = "阀";
  second.group = "g2";
  second.severity = AlarmSeverity::critical;
  second.condition = AlarmCondition::low;
  second.limit_value = 70.0;
  second.unit = "bar";
  second.current_value = 85.5;
  second.acknowledged = true;
  second.ack_by = "张三";
  second.ack_at = "2030-01-01 00:01:00";
  second.ack_note = "note";
  second.notify_due = true;
  second.notified_at = "2030-01-01 00:02:00";
  ASSERT_TRUE(db->upsert_active(second));

  // The expected row is the second alarm with the six columns that describe the moment of raising
  // taken back from the first.
  ActiveAlarm want = second;
  want.id = first.id;
  want.message = first.message;
  want.trigger_value = first.trigger_value;
  want.triggered_at = first.triggered_at;
  want.triggered_at_ms = first.triggered_at_ms;
  want.snapshot = first.snapshot;
  auto rows = db->load_active();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], want);
}

// A word or snapshot that cannot be read must not cost the alarm: the row still loads, with a
// fallback in that one field.
TEST(AlarmDbReads, StoredWordsAndSnapshotsReadLeniently) {
  struct Row {
    std::string severity, condition, snapshot;
    AlarmSeverity want_severity;
    AlarmCondition want_condition;
    std::size_t entries;
  };
  const std::string good = R"([{"tag":"a","label":"","value":3,"unit":"","quality":"good"}])";
  // Severity words are trimmed, matched without regard to case and known in Chinese too; an empty
  // one gives medium. Condition words must match exactly, so "Low" falls back to high. One bad
  // entry property gives no entry: a missing unit, a quality in capitals, an object as value. The
  // last row nests 1,048,576 brackets, which the reader has to refuse without running out of
  // stack.
  const Row rows[] = {
      {"严重", "hi", good, AlarmSeverity::high, AlarmCondition::high, 1},
      {"", "HIGH", "not json", AlarmSeverity::medium, AlarmCondition::high, 0},
      {" Critical ", "equal", R"([{"tag":"a","label":"","quality":"good"}])",
       AlarmSeverity::critical, AlarmCondition::equal, 0},
      {"low", "not_equal", R"([{"tag":"a","label":"","unit":"","quality":"GOOD"}])",
       AlarmSeverity::low, AlarmCondition::not_equal, 0},
      {"紧急", "low", R"([{"tag":"a","label":"","value":{},"unit":"","quality":"good"}])",
       AlarmSeverity::critical, AlarmCondition::low, 0},
      {"提示", "Low", std::string(1 << 20, '['), AlarmSeverity::low, AlarmCondition::high, 0},
  };
  for (const auto& row : rows) {
    auto db = AlarmDb::open_in_memory();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->upsert_active(alarm("r1", "alm-1")));
    // Written with raw SQL because an upsert takes enum values and could not store these words.
    ASSERT_TRUE(db->connection().execute(
        "UPDATE alarm_active SET severity = ?1, condition = ?2, snapshot_json = ?3",
        row.severity, row.condition, row.snapshot));
    auto loaded = db->load_active();
    ASSERT_TRUE(loaded) << loaded.error().joined();
    ASSERT_EQ(loaded->size(), 1u) << row.severity;
    const ActiveAlarm& a = (*loaded)[0];
    EXPECT_EQ(a.severity, row.want_severity) << row.severity;
    EXPECT_EQ(a.condition, row.want_condition) << row.condition;
    EXPECT_EQ(a.snapshot.size(), row.entries) << row.snapshot.substr(0, 40);
    EXPECT_EQ(a.message, "first");
    if (row.entries) {
      EXPECT_EQ(a.snapshot[0].value, PointValue(3.0));
    }
  }
}

// A null value and an absent one both read as no value. JSON has no NaN, so a NaN sample is
// written as null and would come back as nullopt, not as a number.
TEST(AlarmDbReads, SnapshotTextsRoundTrip) {
  using quarn_alarm::store::snapshot_from_json;
  using quarn_alarm::store::snapshot_to_json;
  EXPECT_EQ(snapshot_to_json({}), "[]");
  const auto read = snapshot_from_json(
      R"([{"tag":"a","label":"A","value":null,"unit":"u","quality":"bad"},)"
      R"({"tag":"b","label":"B","unit":"u","quality":"good"}])");
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].value, std::nullopt);
  EXPECT_EQ(read[1].value, std::nullopt);
  EXPECT_EQ(snapshot_to_json({{"a", "A", PointValue(std::nan("")), "u", PointQuality::good}}),
            R"([{"tag":"a","label":"A","value":null,"unit":"u","quality":"good"}])");
}

TEST(AlarmDbReads, ATextInARealColumnFailsTheLoadAndTheEngine) {
  auto db = AlarmDb::open_in_memory();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->upsert_active(alarm("r1", "alm-1")));
  // A REAL column converts text only if it looks like a number, so SQLite stores 'abc' as text.
  // Unlike an odd severity word, a wrong storage type has no fallback and fails the whole load.
  ASSERT_TRUE(db->connection().execute_batch("UPDATE alarm_active SET trigger_value = 'abc'"));
  auto loaded = db->load_active();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "Invalid column type Text at index: 10, name: trigger_value");
  const halvane_test::ManualClock clock;
  // Creating the engine loads the active rows, so it must pass this error on instead of starting
  // with an empty list that disagrees with the file.
  auto engine = quarn_alarm::engine::StoredAlarmEngine::create(std::move(*db), clock);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().message(), loaded.error().message());
}

TEST(AlarmDbHistory, RangesMovesAndPrune) {
  auto db = AlarmDb::open_in_memory();
  ASSERT_TRUE(db);
  for (std::int64_t t : {100, 200, 300}) {
    ASSERT_TRUE(db->move_to_history(history("h" + std::to_string(t), "r"), t)) << t;
  }
  // Both bounds are inclusive and nullopt leaves that side open; rows come newest first. So 200 to
  // 300 gives h300 and h200, and 100 to 200 gives h200 and h100.
  auto ids = [&](std::optional<std::int64_t> a, std::optional<std::int64_t> b, std::int64_t limit,
                 std::int64_t offset) {
    std::vector<std::string> out;
    const auto page = db->query_history_range(a, b, limit, offset).value();
    for (const auto& h : page) out.push_back(h.id);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(std::nullopt, std::nullopt, 500, 0), (V{"h300", "h200", "h100"}));
  EXPECT_EQ(ids(200, 300, 500, 0), (V{"h300", "h200"}));
  EXPECT_EQ(ids(100, 200, 500, 0), (V{"h200", "h100"}));
  EXPECT_EQ(ids(std::nullopt, std::nullopt, 1, 1), (V{"h200"}));
  // An offset past the last row is an empty page, not an error.
  EXPECT_EQ(ids(std::nullopt, std::nullopt, 500, 3), V{});

  // A taken id rolls the whole move back: the active row stays.
  ASSERT_TRUE(db->upsert_active(alarm("r1", "h100")));
  auto dup = db->move_to_history(history("h100", "r1"), 400);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: alarm_history.id");
  EXPECT_EQ(db->load_active()->size(), 1u);
  // A transaction left open by the failed move would swallow the writes that follow it.
  EXPECT_FALSE(db->connection().in_transaction());
  EXPECT_TRUE(db->history_has_id("h100").value());
  EXPECT_FALSE(db->history_has_id("h999").value());

  // Strictly below the cut-off goes; a row exactly at it stays.
  EXPECT_EQ(db->prune_history(200).value(), 1);
  EXPECT_EQ(ids(std::nullopt, std::nullopt, 500, 0), (V{"h300", "h200"}));
  EXPECT_EQ(db->count_history().value(), 2u);
}

}  // namespace
