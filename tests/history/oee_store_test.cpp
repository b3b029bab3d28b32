// Opening the equipment-statistics store, and its retention step.

#include "history/oee_store/stored_oee_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"
#include "support/time_units.hpp"

namespace {

namespace fs = std::filesystem;
using quarn_core::sqlite::Connection;
using quarn_history::oee_store::EngineDeps;
using quarn_history::oee_store::StoredOeeEngine;

// Collects the first column of the result as a set, so repeated values collapse and order is lost;
// a value that cannot be read as text becomes "?". Failures are reported without stopping the
// test, and whatever was read so far is returned.
std::set<std::string> names_in(Connection& db, std::string_view sql) {
  std::set<std::string> out;
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().joined();
  if (!stmt) return out;
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row) << row.error().joined();
    // A failed step and the end of the rows both leave the loop; the expectation above tells them
    // apart.
    if (!row || !*row) break;
    out.insert(stmt->read_text(0).value_or("?"));
  }
  return out;
}

// The type prefix keeps tables and indexes apart in one set. Names starting with sqlite_ belong to
// SQLite itself, such as its automatic indexes, and are left out.
std::set<std::string> schema_of(Connection& db) {
  return names_in(db,
                  "SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
}

// A failure comes back as text, so the caller's comparison fails and shows the reason.
std::string single_text(Connection& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return "prepare: " + stmt.error().joined();
  auto row = stmt->step();
  if (!row || !*row) return "no row";
  return stmt->read_text(0).value_or("not text");
}

const std::set<std::string> kSchema = {
    "table:equipment_state_segments", "table:equipment_shift_counters",
    "index:idx_seg_date_shift", "index:idx_seg_end"};

// The first round has to create three missing folders, and the second reopens the same file after
// the first engine has gone out of scope. The purge time is 0 in both, as no retention has run in
// either engine.
TEST(OeeStoreOpen, CreatesFoldersAndTheSchemaInWalMode) {
  halvane_test::TempDir tmp;
  const fs::path path = tmp.root() / "a" / "b" / "c" / "oee.sqlite";
  for (int round = 0; round < 2; ++round) {  // the second open finds everything there
    SCOPED_TRACE(round);
    auto engine = StoredOeeEngine::open(path);
    ASSERT_TRUE(engine) << engine.error().joined();
    EXPECT_EQ(schema_of((*engine)->connection()), kSchema);
    EXPECT_EQ(single_text((*engine)->connection(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ((*engine)->last_purge_ms(), 0);
    EXPECT_TRUE((*engine)->open_segments().empty());
    EXPECT_TRUE((*engine)->counter_readings().empty());
  }
  EXPECT_TRUE(fs::is_regular_file(path));
}

// A bare name has no parent path to create, so the database must land directly in the working
// folder.
TEST(OeeStoreOpen, ABareFileNameMakesNoFolder) {
  halvane_test::TempDir tmp;  // the working folder is tmp.work()
  ASSERT_TRUE(StoredOeeEngine::open("oee.sqlite"));
  for (const auto& entry : fs::directory_iterator(tmp.work()))
    EXPECT_FALSE(entry.is_directory()) << entry.path();
  EXPECT_TRUE(fs::is_regular_file(tmp.work() / "oee.sqlite"));
}

// The message tells which step failed: making the folder, opening the database, or creating the
// tables. The garbage file fails only at the third, because SQLite opens a file without reading
// its header and notices the content at the first real access.
TEST(OeeStoreOpen, FailuresNameTheirStep) {
  halvane_test::TempDir tmp;
  tmp.write("blocker", "a file, not a folder");
  tmp.write("garbage/oee.sqlite", std::string(4096, '\x5a') + "not a database at all");
  // The name with a NUL is built with its explicit length of 10, since a plain C string would end
  // at the NUL and leave just "o".
  const struct {
    const char* name;
    fs::path path;
    std::string message;
    std::string cause;  // empty: any
  } cases[] = {
      {"a file where the folder should be", tmp.root() / "blocker" / "sub" / "oee.sqlite",
       "创建 OEE 数据库目录失败：" + (tmp.root() / "blocker" / "sub").string(), ""},
      {"a NUL in the name", tmp.root() / std::string("o\0e.sqlite", 10),
       "打开 OEE SQLite 库失败：" + (tmp.root() / std::string("o\0e.sqlite", 10)).string(), ""},
      {"a file of random bytes", tmp.root() / "garbage" / "oee.sqlite", "初始化 OEE 数据表失败",
       "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = StoredOeeEngine::open(c.path);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().message(), c.message);
    // This has to stop the test, because front() below needs at least one cause.
    ASSERT_FALSE(engine.error().causes().empty());
    if (!c.cause.empty()) {
      EXPECT_EQ(engine.error().causes().front(), c.cause);
    }
  }
  // Nothing was created beside the NUL: the name was refused whole.
  EXPECT_FALSE(fs::exists(tmp.root() / "o"));
}

// A row written through one store must not show up in the other, so the two cannot share a
// database.
TEST(OeeStoreOpen, InMemoryStoresAreIndependent) {
  auto first = StoredOeeEngine::in_memory();
  auto second = StoredOeeEngine::in_memory();
  ASSERT_TRUE(first) << first.error().joined();
  ASSERT_TRUE(second) << second.error().joined();
  EXPECT_EQ(schema_of((*first)->connection()), kSchema);
  // Three columns are enough here, so the others must have defaults or accept NULL.
  ASSERT_TRUE((*first)->connection().execute(
      "INSERT INTO equipment_shift_counters (shift_date, shift_id, equipment_id) "
      "VALUES ('2024-03-11', 'day', 's/u')"));
  EXPECT_EQ(names_in((*first)->connection(), "SELECT equipment_id FROM equipment_shift_counters"),
            std::set<std::string>{"s/u"});
  EXPECT_TRUE(
      names_in((*second)->connection(), "SELECT equipment_id FROM equipment_shift_counters")
          .empty());
}

// --- retention ---------------------------------------------------------------

using halvane_test::kMinuteMs;
using halvane_test::kHourMs;
// 2024-03-11 10:00 in Shanghai.
constexpr std::int64_t kStoreNow = 1'710'122'400'000;

// The dates sit in pairs around the cutoffs for kStoreNow: 7 days back is 2024-03-04, 30 days back
// is 2024-02-10 across a leap February, and 3650 days back is 2014-03-14. The day before each
// cutoff is there to be deleted.
const std::vector<std::string> kDates = {"2014-03-13", "2014-03-14", "2024-02-09",
                                         "2024-02-10", "2024-03-03", "2024-03-04",
                                         "2024-03-11"};

// Owns its strings, because the callback receives views that need not outlive the call.
struct Warning {
  std::string target;
  std::string message;
  friend bool operator==(const Warning&, const Warning&) = default;
};

class OeeRetention : public ::testing::Test {
 protected:
  // Runs before each test, and is called again by the first test below to swap in a new engine. It
  // does not clear warnings_, so those add up over the repeated calls.
  void SetUp() override {
    EngineDeps deps;
    deps.warn = [this](std::string_view target, std::string_view message) {
      warnings_.push_back({std::string(target), std::string(message)});
    };
    auto opened = StoredOeeEngine::in_memory(std::move(deps));
    ASSERT_TRUE(opened) << opened.error().joined();
    engine_ = std::move(*opened);
    seed();
  }

  // One segment and one counter row on each date.
  void seed() {
    for (const std::string& date : kDates) {
      // start_ms and end_ms are 0 on each row, so the kept rows show that retention goes by
      // shift_date. A repeated seed() adds second segments on dates still present, which the sets
      // below collapse.
      ASSERT_TRUE(db().execute(
          "INSERT INTO equipment_state_segments (equipment_id, screen_id, unit_id, "
          "device_name, status, start_ms, end_ms, duration_sec, shift_date, shift_id, "
          "shift_name) VALUES ('s/u', 's', 'u', '设备', 'run', 0, 0, 0, ?1, 'day', '白班')",
          date));
      // OR IGNORE lets seed() run again while counter rows for the same date, shift and equipment
      // still exist.
      ASSERT_TRUE(db().execute(
          "INSERT OR IGNORE INTO equipment_shift_counters (shift_date, shift_id, equipment_id) "
          "VALUES (?1, 'day', 's/u')",
          date));
    }
  }

  std::set<std::string> segment_dates() {
    return names_in(db(), "SELECT shift_date FROM equipment_state_segments");
  }
  std::set<std::string> counter_dates() {
    return names_in(db(), "SELECT shift_date FROM equipment_shift_counters");
  }
  Connection& db() { return engine_->connection(); }

  halvane_test::ScopedTimeZone tz_{"Asia/Shanghai"};
  std::vector<Warning> warnings_;
  // Declared after warnings_ so that it is destroyed first: the engine's callback writes to
  // warnings_ through the captured fixture.
  std::unique_ptr<StoredOeeEngine> engine_;
};

// 0 keeps as much as 7 does, and both 5000 and the largest value are held to 3650 days, which
// drops 2014-03-13 and keeps 2014-03-14. The cutoff day itself stays.
TEST_F(OeeRetention, KeepsTheConfiguredDaysHeldToTheirBounds) {
  const std::set<std::string> all(kDates.begin(), kDates.end());
  // Dates written year first sort in calendar order, so everything from the given date on is one
  // range. The date must be in the set, otherwise the range is empty.
  const auto from = [&](const std::string& first) {
    return std::set<std::string>(all.find(first), all.end());
  };
  const struct {
    std::uint32_t retention_days;
    std::set<std::string> kept;
  } cases[] = {
      {0, from("2024-03-04")},
      {7, from("2024-03-04")},
      {30, from("2024-02-10")},
      {5000, from("2014-03-14")},
      {std::numeric_limits<std::uint32_t>::max(), from("2014-03-14")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retention_days);
    SetUp();  // a fresh store: each run is its engine's first
    engine_->run_retention(c.retention_days, kStoreNow);
    EXPECT_EQ(segment_dates(), c.kept);
    EXPECT_EQ(counter_dates(), c.kept);
    EXPECT_EQ(engine_->last_purge_ms(), kStoreNow);
  }
  // Covers all the rounds above, since the list is shared by their engines.
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(OeeRetention, RunsAtMostOnceAnHour) {
  const std::set<std::string> kept = {"2024-03-04", "2024-03-11"};
  engine_->run_retention(7, kStoreNow);
  ASSERT_EQ(segment_dates(), kept);

  // The ticks share one engine and run in order, so each is measured from the last real run at
  // kStoreNow. Subtracting from the smallest int64 would overflow, so the difference has to
  // saturate; it stays negative and nothing runs.
  const struct {
    const char* name;
    std::int64_t at;
    bool runs;
  } ticks[] = {
      {"59 minutes later", kStoreNow + 59 * kMinuteMs, false},
      {"one ms short of the hour", kStoreNow + kHourMs - 1, false},
      {"a clock set far back saturates", std::numeric_limits<std::int64_t>::min(), false},
      {"the full hour", kStoreNow + kHourMs, true},
  };
  std::int64_t last_run = kStoreNow;
  for (const auto& t : ticks) {
    SCOPED_TRACE(t.name);
    // Puts the deleted dates back, so a skipped run leaves 7 dates and a real one leaves 2.
    seed();
    engine_->run_retention(7, t.at);
    EXPECT_EQ(segment_dates().size(), t.runs ? kept.size() : kDates.size());
    if (t.runs) last_run = t.at;
    // A skipped tick must leave the purge time alone, or frequent calls would keep pushing the
    // next run away.
    EXPECT_EQ(engine_->last_purge_ms(), last_run);
  }
}

TEST_F(OeeRetention, AFailedDeleteIsLoggedAndTheHourStillStarts) {
  // ABORT makes the DELETE fail and undoes what that statement had changed, which is why all seven
  // segment dates survive.
  ASSERT_TRUE(db().execute_batch(
      "CREATE TRIGGER keep_segments BEFORE DELETE ON equipment_state_segments "
      "BEGIN SELECT RAISE(ABORT, 'segments are kept'); END;"));
  engine_->run_retention(7, kStoreNow);
  // One warning is expected, with SQLite's own text after the prefix; the counter table's delete
  // adds none.
  EXPECT_EQ(warnings_, (std::vector<Warning>{{"quarn_history::oee_store",
                                              "设备统计过期数据清理失败：segments are kept"}}));
  // The attempt counts even though it failed, so the next try waits out the hour.
  EXPECT_EQ(engine_->last_purge_ms(), kStoreNow);
  // The other table is still cleaned, and the failed one left whole.
  EXPECT_EQ(counter_dates(), (std::set<std::string>{"2024-03-04", "2024-03-11"}));
  EXPECT_EQ(segment_dates().size(), kDates.size());
}

}  // namespace
