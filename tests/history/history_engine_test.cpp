// The engine over real day files in a temporary folder: recording, memory,
// day changes, purge, and writes that fail and are made up later.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/sqlite/connection.hpp"
#include "history/history_store/day_file_engine.hpp"
#include "history/history_store/day_files.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/time_units.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarn_history::history_store;
using quarn_core::history::HistoryGroup;
using quarn_core::history::HistoryMode;
using quarn_core::screen::PointValue;
using quarn_core::tag_table::LiveValue;
using quarn_core::tag_table::LiveValues;
using Q = quarn_core::screen::PointQuality;

// This instant is also midnight UTC, so UTC and +8 agree that it falls on 2026-01-01. The next
// midnight at +8 is kT0 plus 16 hours.
constexpr std::int64_t kT0 = 1'767'225'600'000;  // 2026-01-01 08:00:00 at +8
using halvane_test::kDayMs;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// One stored sample as the tests compare it. A value of nullopt stands for SQL NULL, and the
// defaulted comparison covers all four fields, with doubles compared exactly.
struct Row {
  std::string tag;
  std::int64_t ts_ms;
  std::optional<double> value;
  std::string quality;
  friend bool operator==(const Row&, const Row&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Row& r) {
    // std::to_string prints six decimals, so two values that differ further down look the same in
    // a failure message though they compare unequal.
    return os << r.tag << "@" << r.ts_ms << "=" << (r.value ? std::to_string(*r.value) : "NULL")
              << "/" << r.quality;
  }
};

// Reads the day file through a connection of its own, so a test sees what reached the file and not
// what the engine holds in memory. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value; a file that does not open gives an empty list.
std::vector<Row> rows_of(const fs::path& file) {
  auto db = open_day_file(file, true);
  EXPECT_TRUE(db) << db.error().joined();
  if (!db) return {};
  // Rowid order is the order of insertion here, so comparing with a vector also checks which row
  // was written first, even where a later row carries an older time.
  auto stmt = db->prepare("SELECT tag, ts_ms, value, quality FROM samples ORDER BY rowid");
  EXPECT_TRUE(stmt) << stmt.error().joined();
  std::vector<Row> out;
  // A step that fails ends the loop just as the last row does, so an error midway shows up as a
  // shorter list in the caller's comparison.
  while (stmt && stmt->step().value_or(false))
    out.push_back({stmt->read_text(0).value(), stmt->read_i64(1).value(),
                   stmt->read_opt_f64(2).value(), stmt->read_text(3).value()});
  return out;
}

// The ASSERTs end this helper and not the test that called it; the test then runs on with the
// failure already noted.
void exec(const fs::path& file, std::string_view sql) {
  auto db = quarn_core::sqlite::Connection::open(
      file, quarn_core::sqlite::OpenFlags::read_write | quarn_core::sqlite::OpenFlags::create);
  ASSERT_TRUE(db) << db.error().joined();
  auto ran = db->execute_batch(sql);
  ASSERT_TRUE(ran) << ran.error().joined();
}

// Creates the file, or cuts an existing one down to the given bytes. The folder has to exist
// already, because a stream that cannot open its file reports nothing here.
void touch(const fs::path& file, std::string_view bytes = "") {
  std::ofstream(file, std::ios::binary) << bytes;
}

// With the default min_interval and deadband of 0, an on_change group records on each tick even
// when the value stays the same; several tests count on this to get a known number of rows. The 60
// s interval matters to periodic groups.
HistoryGroup group(std::string id, std::vector<std::string> tags, HistoryMode mode,
                   std::uint32_t min_interval = 0, double deadband = 0) {
  HistoryGroup g;
  g.id = std::move(id);
  g.name = g.id;
  g.mode = mode;
  g.interval_sec = 60;
  g.deadband = deadband;
  g.min_interval_sec = min_interval;
  g.tags = std::move(tags);
  return g;
}

// Copies each key into the name field of its value, so the two cannot disagree. The list is taken
// by value so its entries can be moved out.
LiveValues values(std::vector<std::pair<std::string, LiveValue>> in) {
  LiveValues out;
  for (auto& [name, v] : in) {
    v.name = name;
    out.emplace(name, std::move(v));
  }
  return out;
}

LiveValue good(PointValue v) {
  LiveValue l;
  l.value = std::move(v);
  l.quality = Q::good;
  return l;
}

// Leaves the value as default constructed, which the tests expect to be stored as NULL.
LiveValue with_quality(Q q) {
  LiveValue l;
  l.quality = q;
  return l;
}

// Engines are locals of the test bodies, so they are destroyed before temp_ and clock_. The clock
// pointer they hold and the folder they write to therefore outlive them.
class HistoryEngineTest : public ::testing::Test {
 protected:
  // Fills in the manual clock only where the caller set none, which is what lets a derived fixture
  // pass the system clock through the same path. Gives null after a failed open.
  std::unique_ptr<DayFileHistoryEngine> open_engine(EngineOptions options = {}) {
    if (!options.clock) options.clock = &clock_;
    auto engine = DayFileHistoryEngine::open(dir(), std::move(options));
    EXPECT_TRUE(engine) << engine.error().joined();
    return engine ? std::move(*engine) : nullptr;
  }
  [[nodiscard]] fs::path dir() const { return temp_.data_dir() / "data" / "history"; }
  [[nodiscard]] fs::path day(std::string_view d) const { return day_file_path(dir(), d); }
  [[nodiscard]] std::vector<std::string> listed_days() const {
    const auto files = list_day_files(dir());
    EXPECT_TRUE(files) << files.error().joined();
    std::vector<std::string> out;
    if (files)
      for (const auto& f : *files) out.push_back(f.day);
    return out;
  }

  halvane_test::TempDir temp_;
  halvane_test::ManualClock clock_{kT0};
};

TEST_F(HistoryEngineTest, OpenMakesTheFolderAndStartsEmpty) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_TRUE(engine->cached_days().empty());
  EXPECT_EQ(engine->kept_rows(), 0U);
  EXPECT_EQ(engine->last_purge_ms(), 0);
  EXPECT_TRUE(fs::is_empty(dir())) << "no day file is opened";

  // A regular file where a parent folder is needed makes the creation fail whoever runs the test,
  // which permission bits would not do for root.
  const fs::path blocked = temp_.root() / "file";
  touch(blocked);
  auto refused = DayFileHistoryEngine::open(blocked / "history");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "创建历史库目录失败：" + (blocked / "history").string());
  EXPECT_EQ(refused.error().chain().size(), 2U) << "the system error is attached";
  EXPECT_FALSE(DayFileHistoryEngine::open(blocked));
}

TEST_F(HistoryEngineTest, WritesTheDecidedRowsWithTheirWords) {
  auto engine = open_engine();
  // The names probe the lookup: " a " must match the live tag "a", while "" and "missing" must
  // give no row. The last name would end a statement early if it were pasted into the SQL, so it
  // has to arrive as plain text.
  std::vector<HistoryGroup> groups = {
      group("g", {" a ", "b", "c", "", "missing", "a'); DROP TABLE samples;--"},
            HistoryMode::on_change),
      group("off", {"d"}, HistoryMode::on_change)};
  groups[1].enabled = false;

  auto n = engine->record_tick(groups,
                               values({{"a", good(1.5)},
                                       {"b", good(PointValue(" 7 "))},
                                       {"c", with_quality(Q::device_disconnect)},
                                       {"d", good(4.0)},
                                       {"a'); DROP TABLE samples;--", good(true)}}),
                               kT0);
  ASSERT_TRUE(n) << n.error().joined();
  EXPECT_EQ(*n, 4U);
  // Four rows come from the six listed names. Text " 7 " is stored as 7.0 and true as 1.0, and a
  // tag of bad quality still gets a row, with NULL for its value.
  EXPECT_EQ(rows_of(day("2026-01-01")),
            (std::vector<Row>{{"a", kT0, 1.5, "good"},
                              {"b", kT0, 7.0, "good"},
                              {"c", kT0, std::nullopt, "device_disconnect"},
                              {"a'); DROP TABLE samples;--", kT0, 1.0, "good"}}));
  EXPECT_FALSE(engine->last_recorded("g", "missing")) << "a missing tag leaves no memory";
  EXPECT_FALSE(engine->last_recorded("off", "d"));
  EXPECT_EQ(engine->cached_days(), std::vector<std::string>{"2026-01-01"});
}

TEST_F(HistoryEngineTest, MemoryAcrossTicks) {
  auto engine = open_engine();
  // Both groups record on every tick unless they remember a recent sample.
  const std::vector<HistoryGroup> groups = {group("g1", {"t"}, HistoryMode::on_change, 5, 100),
                                            group("g2", {"t"}, HistoryMode::on_change, 5, 100)};
  struct Tick {
    std::int64_t at;
    LiveValue live;
    std::uint64_t rows;
  };
  // The change to not_inited at 3000 is recorded although it comes 2 s after the last row, inside
  // the 5 s minimum and with a deadband of 100: a change of quality passes both.
  const Tick ticks[] = {
      {kT0, with_quality(Q::not_inited), 0},          // never first recorded as not_inited
      {kT0 + 1000, good(2.0), 1},             // one row for both groups
      {kT0 + 2000, good(2.0), 0},             // both remember: nothing new
      {kT0 + 3000, with_quality(Q::not_inited), 1},   // now a quality change
      {kT0 + 3500, with_quality(Q::not_inited), 0},
  };
  const fs::path file = day("2026-01-01");
  for (const auto& t : ticks) {
    auto n = engine->record_tick(groups, values({{"t", t.live}}), t.at);
    ASSERT_TRUE(n) << n.error().joined();
    EXPECT_EQ(*n, t.rows) << t.at - kT0;
  }
  // The time stays at kT0 + 3000 because the tick at 3500 recorded nothing. Both groups hold this
  // memory although the file got a single row for them.
  const LastRecorded last{std::nullopt, kT0 + 3000, Q::not_inited};
  EXPECT_EQ(engine->last_recorded("g1", "t"), last);
  EXPECT_EQ(engine->last_recorded("g2", "t"), last);
  EXPECT_EQ(rows_of(file), (std::vector<Row>{{"t", kT0 + 1000, 2.0, "good"},
                                             {"t", kT0 + 3000, std::nullopt, "not_inited"}}));
}

TEST_F(HistoryEngineTest, OneRowFromTheFirstGroupWhileEveryDecidingGroupRemembers) {
  auto engine = open_engine();
  // g1 writes on every tick; g2 only on change of 10 or every 5 s.
  const std::vector<HistoryGroup> groups = {group("g1", {"t"}, HistoryMode::on_change, 0, 0),
                                            group("g2", {"t"}, HistoryMode::on_change, 0, 10)};
  ASSERT_EQ(engine->record_tick(groups, values({{"t", good(1.0)}}), kT0).value(), 1U);
  // The step from 1.0 to 2.0 passes g1's deadband of 0 but not g2's of 10. g2 must go on measuring
  // from 1.0: if its memory moved with g1's rows, a slow drift would never add up to 10.
  ASSERT_EQ(engine->record_tick(groups, values({{"t", good(2.0)}}), kT0 + 1000).value(), 1U);
  EXPECT_EQ(engine->last_recorded("g1", "t")->ts_ms, kT0 + 1000);
  EXPECT_EQ(engine->last_recorded("g2", "t")->ts_ms, kT0) << "g2 did not decide to record";
  EXPECT_EQ(engine->last_recorded("g2", "t")->value, 1.0);
}

// A binding made once and kept from tick to tick, as the server keeps it,
// decides as ticks by name do: one memory per group id and tag however often
// it is listed, one row per tag and tick, and the memories the kept-rows
// limit drops are missing for the ticks after.
TEST_F(HistoryEngineTest, AKeptBindingDecidesAsTicksByName) {
  // Group id g1 appears twice, with deadbands 1 and 5, and both entries list "c", so the two share
  // one memory for it. "b" is in g1 and g2 and still gets one row per tick.
  const std::vector<HistoryGroup> groups = {
      group("g1", {"a", " a ", "b", "c"}, HistoryMode::on_change, 0, 1),
      group("g2", {"b", "missing"}, HistoryMode::on_change, 0, 0),
      group("g1", {"c", "d"}, HistoryMode::on_change, 0, 5)};
  const std::vector<std::string> names = {"a", "b", "c", "d", "missing"};
  // With a limit of 3, the first tick keeps a, b and d, as c starts out not_inited. The second
  // adds b and c (a moved by 0.5, d not at all), which makes five, so the two oldest, a and b from
  // the first tick, are dropped.
  struct Tick {
    std::int64_t at;
    std::vector<std::pair<std::string, LiveValue>> live;
    bool day_broken = false;
    std::size_t kept = 0;  // rows held after the tick
  };
  // The day cannot be written at first: its rows are kept, then the oldest
  // dropped with their memories.
  const std::vector<Tick> ticks = {
      {kT0, {{"a", good(1.0)}, {"b", good(1.0)}, {"c", with_quality(Q::not_inited)}, {"d", good(1.0)}}, true, 3},
      {kT0 + 1000, {{"a", good(1.5)}, {"b", good(2.0)}, {"c", good(3.0)}, {"d", good(1.0)}}, true, 3},
      {kT0 + 2000, {{"a", good(3.0)}, {"b", good(2.0)}, {"c", good(3.0)}, {"d", good(10.0)}}, false, 0},
      {kT0 + 3000, {{"a", good(4.0)}, {"b", good(5.0)}, {"c", good(9.0)}, {"d", good(20.0)}}, false, 0},
      {kT0 + 4000, {{"a", good(4.0)}, {"b", good(5.0)}, {"c", good(9.0)}, {"d", good(20.0)}}, false, 0},
  };
  const EngineOptions options{.max_kept_rows = 3, .clock = &clock_};
  auto by_name = open_engine(options);
  // Each engine has a folder of its own, so that neither reads or fills the other's day file and
  // the two files can be compared at the end.
  const fs::path bound_dir = temp_.data_dir() / "bound";
  auto bound = DayFileHistoryEngine::open(bound_dir, options);
  ASSERT_TRUE(by_name && bound);
  // The number handed back is the tag's place in names, and cells is filled in the same order.
  // names has to hold each tag the groups use, since a name not found would give names.size(), one
  // past the last cell.
  const BoundGroups binding = bind_groups(groups, [&](std::string_view tag) {
    const auto n = std::ranges::find(names, tag) - names.begin();
    return std::optional(static_cast<std::uint32_t>(n));
  });

  for (const Tick& t : ticks) {
    SCOPED_TRACE(t.at - kT0);
    for (const fs::path& d : {dir(), bound_dir}) {
      const fs::path day_file = day_file_path(d, "2026-01-01");
      // A folder in the file's place makes the day impossible to open. Creating it again on the
      // second tick does nothing, and it can be removed later because it is still empty. Once the
      // engine has made a real file, neither branch touches it.
      if (t.day_broken)
        fs::create_directories(day_file);
      else if (fs::is_directory(day_file))
        fs::remove(day_file);
    }
    // Built anew for each tick. A cell left empty means the tag has no live value, as a name
    // absent from the map does for the other engine; "missing" stays that way throughout.
    std::vector<std::optional<LiveValue>> cells(names.size());
    for (const auto& [name, live] : t.live)
      cells[std::ranges::find(names, name) - names.begin()] = live;
    const auto want = by_name->record_tick(groups, values(t.live), t.at);
    const auto got = (*bound)->record_tick_bound(binding, cells, t.at);
    // On the broken ticks both engines have to fail, so the counts can be compared only when there
    // is a result. Kept rows and memories are compared either way.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
    }
    EXPECT_EQ(by_name->kept_rows(), t.kept);
    EXPECT_EQ((*bound)->kept_rows(), t.kept);
    for (const std::string group_id : {"g1", "g2"})
      for (const std::string& tag : names)
        EXPECT_EQ((*bound)->last_recorded(group_id, tag), by_name->last_recorded(group_id, tag))
            << group_id << "/" << tag;
  }
  EXPECT_EQ(rows_of(day_file_path(bound_dir, "2026-01-01")), rows_of(day("2026-01-01")));
  // Guards the line above, which two empty lists would also satisfy.
  EXPECT_FALSE(rows_of(day("2026-01-01")).empty());
}

// Day tests convert through the machine's zone, fixed here.
class HistoryDays : public HistoryEngineTest {
 protected:
  // The old TZ is copied into a string first, since setenv may invalidate the pointer getenv gave.
  // tzset makes the C library take up the new zone. Shanghai has no clock changes on the dates
  // used, so adding kDayMs moves exactly one local day.
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  // Puts the process back as it was, so tests that run later see their own zone. A TZ that was
  // unset is unset again, which is not the same as setting it to an empty string.
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Takes the system clock so that local dates follow the TZ set above. The tick times still come
  // from the tests, not from this clock.
  std::unique_ptr<DayFileHistoryEngine> open_system_engine(EngineOptions options = {}) {
    options.clock = &quarn_core::system_clock();
    return open_engine(std::move(options));
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(HistoryDays, MidnightOpensTheNewDayAndTheThirdDayClosesTheFirst) {
  auto engine = open_system_engine();
  const std::vector<HistoryGroup> groups = {group("g", {"t"}, HistoryMode::on_change)};
  const std::int64_t midnight = kT0 + 16 * 3'600'000;  // 2026-01-02 00:00 in Shanghai
  // The last millisecond of the first day: the row must go to 2026-01-01 and the next day's file
  // must not appear early.
  ASSERT_TRUE(engine->record_tick(groups, values({{"t", good(1.0)}}), midnight - 1).value());
  EXPECT_EQ(engine->cached_days(), std::vector<std::string>{"2026-01-01"});
  EXPECT_FALSE(fs::exists(day("2026-01-02")));

  ASSERT_TRUE(engine->record_tick(groups, values({{"t", good(1.0)}}), midnight).value());
  EXPECT_EQ(engine->cached_days(), (std::vector<std::string>{"2026-01-01", "2026-01-02"}));
  EXPECT_EQ(rows_of(day("2026-01-02")), (std::vector<Row>{{"t", midnight, 1.0, "good"}}));

  // Two days stay open at once, so the third pushes out the oldest. Its file is closed but not
  // deleted, as the row read back from it shows.
  ASSERT_TRUE(engine->record_tick(groups, values({{"t", good(1.0)}}), midnight + kDayMs).value());
  EXPECT_EQ(engine->cached_days(), (std::vector<std::string>{"2026-01-02", "2026-01-03"}));
  EXPECT_EQ(rows_of(day("2026-01-01")).size(), 1U);
}

TEST_F(HistoryDays, ListingTakesOnlyDayFilesInDateOrder) {
  EXPECT_EQ(list_day_files(dir()).value(), std::vector<DayFile>{}) << "missing folder";
  fs::create_directories(dir());
  // The names cover companion files, a wrong extension, a two-digit year, trailing letters and
  // dates that do not exist. 2024-02-29 is a real leap day and is taken, 2023-02-29 is not.
  // Single-digit months and days are accepted.
  for (const char* name :
       {"hist-2026-01-03.sqlite", "hist-2025-12-31.sqlite", "hist-2026-02-30.sqlite",
        "hist-2026-01-03.sqlite-wal", "hist-2026-01-03.sqlite-shm", "hist-26-01-01.sqlite",
        "hist-2026-01-01.db", "hist-.sqlite", "other.sqlite", "hist-2026-01-0x.sqlite",
        "hist-2024-02-29.sqlite", "hist-2023-02-29.sqlite", "hist-2026-1-2.sqlite"})
    touch(dir() / name);
  // The byte 0xff is never valid in UTF-8; such a name must be passed over without failing the
  // whole listing.
  touch(dir() / "hist-2026-01-04\xff.sqlite");
  auto listed = list_day_files(dir());
  ASSERT_TRUE(listed) << listed.error().joined();
  std::vector<std::string> days;
  for (const auto& f : *listed) {
    days.push_back(f.day);
    EXPECT_EQ(f.path, dir() / ("hist-" + f.day + ".sqlite"));
  }
  // The order is by date and not by text: as strings, "2026-1-2" would sort after "2026-01-03".
  // The day keeps its spelling, so the path can be rebuilt from it.
  EXPECT_EQ(days, (std::vector<std::string>{"2024-02-29", "2025-12-31", "2026-1-2", "2026-01-03"}));
  EXPECT_EQ(listed->at(2).date, std::chrono::year_month_day(std::chrono::year(2026),
                                                            std::chrono::January,
                                                            std::chrono::day(2)));

  // A missing folder lists as empty, but a path that is there and is no folder is an error.
  const fs::path file = temp_.root() / "plain";
  touch(file);
  auto refused = list_day_files(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "读取历史目录失败：" + file.string());
}

// Day files around today (2026-01-01 at kT0) and what a purge leaves.
TEST_F(HistoryDays, PurgeTable) {
  struct Case {
    const char* what;
    std::uint32_t keep;
    std::vector<std::string> present;
    std::vector<std::string> left;
  };
  // Counting back 90 days from 2026-01-01 gives 2025-10-03, which stays, while the day before
  // goes. Counting back 3650 days gives 2016-01-04. A keep of 0 acts as 1, and days in the future
  // are left alone.
  const Case cases[] = {
      {"keep 0 keeps today and yesterday", 0,
       {"2025-12-30", "2025-12-31", "2026-01-01", "2026-01-02"},
       {"2025-12-31", "2026-01-01", "2026-01-02"}},
      {"keep 1 likewise", 1, {"2025-12-30", "2025-12-31"}, {"2025-12-31"}},
      {"keep 90 keeps 90 days before today", 90, {"2025-10-02", "2025-10-03", "2026-01-01"},
       {"2025-10-03", "2026-01-01"}},
      {"5000 keeps 3650", 5000, {"2016-01-03", "2016-01-04", "2035-06-01"},
       {"2016-01-04", "2035-06-01"}},
  };
  for (const auto& c : cases) {
    // The engine of the previous case is gone by now. The folder is removed before the new one
    // opens because open creates it again, and touch needs it to exist.
    fs::remove_all(dir());
    auto engine = open_system_engine();
    for (const auto& d : c.present) {
      touch(day(d));
      touch(day(d).string() + "-wal");
      touch(day(d).string() + "-shm");
    }
    auto n = engine->purge_expired(c.keep, kT0);
    ASSERT_TRUE(n) << n.error().joined();
    // The count is in days, not files: removing one day here deletes three files and counts as 1.
    EXPECT_EQ(*n, c.present.size() - c.left.size()) << c.what;
    EXPECT_EQ(listed_days(), c.left) << c.what;
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir())) ++files;
    EXPECT_EQ(files, 3 * c.left.size()) << c.what << ": companions go with their day";
  }
}

TEST_F(HistoryDays, PurgeClosesTheCachedWriterFirst) {
  auto engine = open_system_engine();
  const std::vector<HistoryGroup> groups = {group("g", {"t"}, HistoryMode::on_change)};
  const std::int64_t long_ago = kT0 - 10 * kDayMs;
  ASSERT_TRUE(engine->record_tick(groups, values({{"t", good(1.0)}}), long_ago).value());
  ASSERT_EQ(engine->cached_days(), std::vector<std::string>{"2025-12-22"});
  // The WAL file shows that the writer is still open. SQLite normally removes it when the last
  // connection closes, so an empty folder after the purge means that no companion was left behind.
  ASSERT_TRUE(fs::exists(day("2025-12-22").string() + "-wal"));
  EXPECT_EQ(engine->purge_expired(5, kT0).value(), 1U);
  EXPECT_TRUE(engine->cached_days().empty());
  EXPECT_TRUE(fs::is_empty(dir()));
}

TEST_F(HistoryDays, HourlyPurgeKeepsTheRetentionInForce) {
  struct Case {
    const char* what;
    std::vector<std::pair<bool, std::uint32_t>> groups;  // enabled, retention
    std::vector<std::string> left;
  };
  // The longest retention among the enabled groups decides. A disabled group's 5 days are ignored
  // in favour of 90, which puts the limit at 2025-10-03. With 400 days the limit is 2024-11-27, so
  // 2024-11-26 goes and 2024-12-01 stays.
  const Case cases[] = {
      {"no enabled group keeps 90", {{false, 5}}, {"2025-10-03", "2025-10-05"}},
      {"30 and 400 keep 400",
       {{true, 30}, {true, 400}},
       {"2024-12-01", "2025-10-02", "2025-10-03", "2025-10-05"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir());
    auto engine = open_system_engine();
    for (const char* d : {"2024-11-26", "2024-12-01", "2025-10-02", "2025-10-03", "2025-10-05"})
      touch(day(d));
    std::vector<HistoryGroup> groups;
    for (const auto& [enabled, days] : c.groups) {
      groups.push_back(group("g" + std::to_string(days), {}, HistoryMode::on_change));
      groups.back().enabled = enabled;
      groups.back().retention_days = days;
    }
    // The groups have no tags, so nothing is written, yet the purge still runs: it depends on the
    // tick and not on there being rows.
    ASSERT_EQ(engine->record_tick(groups, {}, kT0).value(), 0U) << "the first tick purges";
    EXPECT_EQ(engine->last_purge_ms(), kT0);
    EXPECT_EQ(listed_days(), c.left) << c.what;
  }

  // Within the hour nothing is purged; an hour later it is.
  auto engine = open_system_engine();
  ASSERT_TRUE(engine->record_tick({}, {}, kT0));
  touch(day("2020-01-01"));
  // One millisecond short of an hour since the last purge, so the old file must survive; the tick
  // at exactly 3,600,000 ms removes it.
  ASSERT_TRUE(engine->record_tick({}, {}, kT0 + 3'599'999));
  EXPECT_TRUE(fs::exists(day("2020-01-01")));
  EXPECT_EQ(engine->last_purge_ms(), kT0);
  ASSERT_TRUE(engine->record_tick({}, {}, kT0 + 3'600'000));
  EXPECT_FALSE(fs::exists(day("2020-01-01")));
  EXPECT_EQ(engine->last_purge_ms(), kT0 + 3'600'000);
}

TEST_F(HistoryDays, ExtremeTickTimesRunClean) {
  auto engine = open_system_engine();
  const std::vector<HistoryGroup> groups = {group("g", {"t"}, HistoryMode::periodic)};
  // These tick times lie beyond any calendar date, and their rows are expected in the file of the
  // real current day, so the name has to be worked out from the system clock.
  const std::string today = quarn_core::date_text(quarn_core::local_date_of_ms(
      quarn_core::system_clock().now_ms(), quarn_core::system_clock()));
  // kMax minus kMin does not fit in 64 bits, so the step back and the step forward both test the
  // interval arithmetic. The purge with 0 days runs at the same times and must leave the file that
  // holds the row.
  for (const std::int64_t at : {kMax, kMin, kMax}) {
    auto n = engine->record_tick(groups, values({{"t", good(1.0)}}), at);
    ASSERT_TRUE(n) << n.error().joined();
    EXPECT_TRUE(engine->purge_expired(0, at));
  }
  // kMax is recorded, kMin lies before it (clock back), kMax again within the interval.
  EXPECT_EQ(rows_of(day(today)), (std::vector<Row>{{"t", kMax, 1.0, "good"}}));
}

TEST_F(HistoryEngineTest, AWriteThatFailsIsMadeUpByTheNextTick) {
  auto engine = open_engine();
  const fs::path file = day("2026-01-01");
  fs::create_directories(dir());
  // The table is made beforehand with a trigger that rejects inserts, so the file opens and the
  // schema step passes, and the failure comes from the insert itself.
  exec(file,
       "CREATE TABLE samples (tag TEXT NOT NULL, ts_ms INTEGER NOT NULL, value REAL, "
       "quality TEXT NOT NULL);"
       "CREATE TRIGGER refuse BEFORE INSERT ON samples BEGIN SELECT RAISE(ABORT, 'disk says no'); "
       "END;");
  touch(day("2020-01-01"));  // would go in a purge
  const std::vector<HistoryGroup> groups = {group("g", {"a", "b"}, HistoryMode::on_change)};

  auto failed = engine->record_tick(groups, values({{"a", good(1.0)}, {"b", good(2.0)}}), kT0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk says no");
  EXPECT_EQ(engine->kept_rows(), 2U);
  EXPECT_EQ(engine->last_purge_ms(), 0) << "no purge after a failed write";
  EXPECT_TRUE(fs::exists(day("2020-01-01")));
  // Dropping the trigger from a second connection needs SQLite's write lock, so this would also
  // fail if the failed tick had left its transaction open.
  exec(file, "DROP TRIGGER refuse;");
  EXPECT_TRUE(rows_of(file).empty());

  auto n = engine->record_tick(groups, values({{"a", good(1.0)}, {"b", good(5.0)}}), kT0 + 1000);
  ASSERT_TRUE(n) << n.error().joined();
  // Two rows kept from the first tick plus two new ones. The kept rows go in first and keep their
  // own times and values: b is stored as 2.0 and then as 5.0.
  EXPECT_EQ(*n, 4U);
  EXPECT_EQ(rows_of(file), (std::vector<Row>{{"a", kT0, 1.0, "good"},
                                             {"b", kT0, 2.0, "good"},
                                             {"a", kT0 + 1000, 1.0, "good"},
                                             {"b", kT0 + 1000, 5.0, "good"}}));
  EXPECT_EQ(engine->kept_rows(), 0U);
  EXPECT_EQ(engine->last_purge_ms(), kT0 + 1000);
  EXPECT_FALSE(fs::exists(day("2020-01-01")));
}

TEST_F(HistoryEngineTest, BrokenDayFilesKeepTheirRowsAndTheirMessages) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& file);
    std::string message;  // before the path
  };
  // SQLite does not read the header when it opens a file, so bytes that are no database are
  // noticed only at the schema step. A folder cannot be opened at all, hence the different
  // message.
  const Case cases[] = {
      {"random bytes", [](const fs::path& f) { touch(f, std::string(4096, '\x5a')); },
       "初始化历史日库表结构失败："},
      {"a folder", [](const fs::path& f) { fs::create_directories(f); }, "打开历史库失败："},
  };
  const std::vector<HistoryGroup> groups = {group("g", {"t"}, HistoryMode::on_change)};
  for (const auto& c : cases) {
    fs::remove_all(dir());
    auto engine = open_engine();
    const fs::path file = day("2026-01-01");
    c.make(file);
    auto failed = engine->record_tick(groups, values({{"t", good(1.0)}}), kT0);
    ASSERT_FALSE(failed) << c.what;
    EXPECT_EQ(failed.error().message(), c.message + file.string()) << c.what;
    EXPECT_EQ(failed.error().chain().size(), 2U) << c.what;
    EXPECT_EQ(engine->kept_rows(), 1U) << c.what;
    // A file that failed is not held as an open day, so a later tick starts over with opening it.
    EXPECT_TRUE(engine->cached_days().empty()) << c.what;
  }
}

TEST_F(HistoryEngineTest, ABrokenDayDoesNotHoldBackToday) {
  auto engine = open_engine();
  const std::vector<HistoryGroup> groups = {group("g", {"t"}, HistoryMode::on_change)};
  fs::create_directories(day("2026-01-01"));
  ASSERT_FALSE(engine->record_tick(groups, values({{"t", good(1.0)}}), kT0));

  // The tick reports a failure for the older day's waiting row although its own row was written; a
  // caller cannot take an error to mean that nothing was stored.
  auto next = engine->record_tick(groups, values({{"t", good(2.0)}}), kT0 + kDayMs);
  ASSERT_FALSE(next) << "the broken day still reports";
  EXPECT_EQ(rows_of(day("2026-01-02")), (std::vector<Row>{{"t", kT0 + kDayMs, 2.0, "good"}}));
  EXPECT_EQ(engine->kept_rows(), 1U) << "only the broken day's row waits";

  fs::remove(day("2026-01-01"));
  auto made_up = engine->record_tick(groups, values({{"t", good(2.0)}}), kT0 + kDayMs + 1000);
  ASSERT_TRUE(made_up) << made_up.error().joined();
  // One row kept from the broken day and one from this tick, each written to the file of its own
  // date.
  EXPECT_EQ(*made_up, 2U);
  EXPECT_EQ(rows_of(day("2026-01-01")), (std::vector<Row>{{"t", kT0, 1.0, "good"}}));
}

TEST_F(HistoryEngineTest, KeptRowsBeyondTheLimitAreDroppedAndTheirTagsForgotten) {
  // Declared before the engine so that it outlives the callback that refers to it. The callback's
  // string views are copied into strings here.
  std::vector<std::pair<std::string, std::string>> warnings;
  auto engine = open_engine({.max_kept_rows = 10,
                             .warn = [&](std::string_view target, std::string_view message) {
                               warnings.emplace_back(target, message);
                             }});
  fs::create_directories(day("2026-01-01"));
  const std::vector<std::string> tags = {"t0", "t1", "t2", "t3", "t4", "t5"};
  // "t0" is in both groups but gives one row, so a tick adds 6 rows and not 7.
  const std::vector<HistoryGroup> groups = {group("g1", tags, HistoryMode::on_change),
                                            group("g2", {"t0"}, HistoryMode::on_change)};
  LiveValues live;
  for (const auto& t : tags) live.emplace(t, good(1.0));

  ASSERT_FALSE(engine->record_tick(groups, live, kT0));
  EXPECT_EQ(engine->kept_rows(), 6U);
  EXPECT_TRUE(warnings.empty());
  // Six kept rows and six new ones make 12, two over the limit of 10, so t0 and t1 from kT0 are
  // dropped.
  ASSERT_FALSE(engine->record_tick(groups, live, kT0 + 1000));
  EXPECT_EQ(engine->kept_rows(), 10U);
  EXPECT_EQ(warnings, (std::vector<std::pair<std::string, std::string>>{
                          {"quarn_history::history_store", "历史归档写入持续失败，已丢弃 2 条未写入样本"}}));
  // Both groups forget t0, not just the one its row came from, even though the newer t0 row from
  // kT0 + 1000 is still waiting. Without a memory, the next tick treats the tag as new.
  EXPECT_FALSE(engine->last_recorded("g1", "t0"));
  EXPECT_FALSE(engine->last_recorded("g2", "t0"));
  EXPECT_FALSE(engine->last_recorded("g1", "t1"));
  EXPECT_TRUE(engine->last_recorded("g1", "t2"));

  // Once the file can be written, the kept rows go first, then this tick's.
  fs::remove(day("2026-01-01"));
  auto n = engine->record_tick(groups, live, kT0 + 2000);
  ASSERT_TRUE(n) << n.error().joined();
  // Ten kept rows and six new ones. t2 to t5 from kT0 fill places 0 to 3, which puts t0 from the
  // second tick at place 4.
  EXPECT_EQ(*n, 16U);
  const auto rows = rows_of(day("2026-01-01"));
  ASSERT_EQ(rows.size(), 16U);
  EXPECT_EQ(rows.front(), (Row{"t2", kT0, 1.0, "good"}));
  EXPECT_EQ(rows[4], (Row{"t0", kT0 + 1000, 1.0, "good"}));
  EXPECT_EQ(rows.back(), (Row{"t5", kT0 + 2000, 1.0, "good"}));
}

// The writer keeps its pages and checkpoints only now and then: over enough
// ticks to pass the threshold several times the WAL stays within it plus one
// commit, and a reader opened after any tick reads every row committed so far.
TEST_F(HistoryEngineTest, ManyTicksKeepTheWalBoundedAndEveryRowReadable) {
  auto engine = open_engine();
  constexpr int kTags = 20;
  constexpr int kTicks = 300;
  HistoryGroup g = group("g", {}, HistoryMode::on_change);
  for (int i = 0; i < kTags; ++i) g.tags.push_back("line" + std::to_string(i % 3) + ".tag" + std::to_string(i));
  const std::vector<HistoryGroup> groups = {g};
  const fs::path file = day("2026-01-01");
  const fs::path wal = file.native() + "-wal";
  // In SQLite's WAL each page is stored with a 24-byte frame header, and the file starts with a
  // 32-byte header. The bound allows the checkpoint threshold plus 64 pages for the commit that
  // crosses it.
  const std::int64_t frame_bytes = 4096 + 24;
  const std::int64_t bound = 32 + (writer_sizing(kTags).checkpoint_pages + 64) * frame_bytes;
  // The peak over the run, for the check at the end: the upper bound alone would also hold for a
  // writer that checkpoints after each commit and so never lets the WAL grow.
  std::uintmax_t largest = 0;
  for (int t = 0; t < kTicks; ++t) {
    LiveValues live;
    for (const std::string& tag : g.tags) live.emplace(tag, good(static_cast<double>(t)));
    ASSERT_EQ(engine->record_tick(groups, live, kT0 + t * 1000).value(),
              static_cast<std::uint64_t>(kTags));
    std::error_code ec;
    largest = std::max(largest, fs::file_size(wal, ec));
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_LE(static_cast<std::int64_t>(fs::file_size(wal)), bound) << "after tick " << t;
    // Runs after ticks 99, 199 and 299, where 2000, 4000 and 6000 rows must be readable while the
    // writer still has the file open.
    if (t % 100 == 99) {
      const auto rows = rows_of(file);
      ASSERT_EQ(rows.size(), static_cast<std::size_t>((t + 1) * kTags)) << "after tick " << t;
      EXPECT_EQ(rows.back(), (Row{g.tags.back(), kT0 + t * 1000, static_cast<double>(t), "good"}));
    }
  }
  // Without a checkpoint the ticks would have written several times the bound.
  EXPECT_GT(static_cast<std::int64_t>(largest), bound / 2) << "the WAL is not checkpointed each commit";
}

TEST_F(HistoryEngineTest, AHundredThousandTagsInOneGroup) {
  auto engine = open_engine();
  constexpr int kTags = 100'000;
  HistoryGroup g = group("big", {}, HistoryMode::on_change);
  LiveValues live;
  for (int i = 0; i < kTags; ++i) {
    std::string name = "tag" + std::to_string(i);
    g.tags.push_back(name);
    live.emplace(name, good(static_cast<double>(i)));
  }
  const std::vector<HistoryGroup> groups = {g};
  EXPECT_EQ(engine->record_tick(groups, live, kT0).value(), static_cast<std::uint64_t>(kTags));
  // The values have not changed and 1 ms has passed, but with no deadband or minimum interval each
  // tag is recorded again, this time by way of its memory.
  EXPECT_EQ(engine->record_tick(groups, live, kT0 + 1).value(), static_cast<std::uint64_t>(kTags));
}

}  // namespace
