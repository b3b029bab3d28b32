// Reading history back from real day files in a temporary folder: ranges,
// the sample before the start, buckets, statistics, malformed rows and
// files, the CSV export and the storage figures.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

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
using quarn_core::tag_table::LiveValue;
using quarn_core::tag_table::LiveValues;
using Q = quarn_core::screen::PointQuality;

using halvane_test::kDayMs;
// Eight hours before midnight UTC of the same date. kNoon lies twelve hours later, so a test can
// place samples on either side of it and stay in one day file.
constexpr std::int64_t kDay0 = 1'767'196'800'000;  // 2026-01-01 00:00:00 at +8
constexpr std::int64_t kNoon = kDay0 + kDayMs / 2;
constexpr std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kMaxU = std::numeric_limits<std::uint64_t>::max();

// One row to be stored. The defaults for quality and tag let most tests write just a time and a
// value.
struct QueryRow {
  std::int64_t ts_ms;
  std::optional<double> value;
  std::string quality = "good";
  std::string tag = "t";
};

// Rows of the standard form, written through a writer connection.
void insert(const fs::path& file, const std::vector<QueryRow>& rows) {
  // The second argument asks for a writer, and opening a new file this way also sets up the
  // samples table. A call with no rows therefore still leaves a valid, empty day file. An empty
  // value is bound as NULL.
  auto db = open_day_file(file, false);
  ASSERT_TRUE(db) << db.error().joined();
  for (const QueryRow& r : rows) {
    auto n = db->execute("INSERT INTO samples (tag, ts_ms, value, quality) VALUES (?1, ?2, ?3, ?4)",
                         r.tag, r.ts_ms, r.value, r.quality);
    ASSERT_TRUE(n) << n.error().joined();
  }
}

// Opens a plain connection and sets up nothing, so a test can make a day file with a different
// table or with none.
void exec_sql(const fs::path& file, std::string_view sql) {
  namespace sql_ = quarn_core::sqlite;
  auto db = sql_::Connection::open(file, sql_::OpenFlags::read_write | sql_::OpenFlags::create);
  ASSERT_TRUE(db) << db.error().joined();
  auto ran = db->execute_batch(sql);
  ASSERT_TRUE(ran) << ran.error().joined();
}

void write_bytes(const fs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

// Makes n good samples, step milliseconds apart, with values rising by 1 from v0. The mean of such
// a run is v0 + (n - 1) / 2, which the bucket tests use.
std::vector<QueryRow> good_run(std::int64_t from, std::int64_t step, int n, double v0 = 0) {
  std::vector<QueryRow> out;
  for (int i = 0; i < n; ++i) out.push_back({from + i * step, v0 + i});
  return out;
}

// The point expected for a single stored sample: no minimum, no maximum and not a boundary. The
// clock passed here reads 0 while the engine's reads kNoon, so the time text can only match if it
// depends on ts and not on the clock's reading.
HistoryPoint raw_point(std::int64_t ts, std::optional<double> v, Q q = Q::good) {
  HistoryPoint p;
  p.ts_ms = ts;
  p.time = quarn_core::format_local_ms(ts, halvane_test::ManualClock(0));
  p.value = v;
  p.quality = q;
  return p;
}

class HistoryQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = DayFileHistoryEngine::open(dir(), EngineOptions{.clock = &clock_});
    ASSERT_TRUE(engine) << engine.error().joined();
    engine_ = std::move(*engine);
  }
  [[nodiscard]] fs::path dir() const { return temp_.data_dir() / "history"; }
  [[nodiscard]] fs::path day(std::string_view d) const { return day_file_path(dir(), d); }
  // The day file `offset` days from 2026-01-01.
  [[nodiscard]] fs::path day_at(int offset) const {
    using namespace std::chrono;
    // The sum is done on a day count, so offsets cross months and years correctly: -2 gives
    // 2025-12-30.
    return day(quarn_core::date_text(year_month_day{sys_days(2026y / 1 / 1) + days(offset)}));
  }

  // Returns an empty series after a recorded failure, so the comparisons that follow fail too
  // instead of reading a missing result.
  HistorySeries query(std::int64_t start, std::int64_t end, std::uint64_t max_points = 600,
                      std::string_view tag = "t") {
    auto s = engine_->query_series(tag, "Label", "°C", start, end, max_points);
    EXPECT_TRUE(s) << s.error().joined();
    return s ? std::move(*s) : HistorySeries{};
  }

  // The order of the members matters: they are destroyed from the last to the first, so the engine
  // closes before its clock goes and before the temporary folder is removed.
  halvane_test::TempDir temp_;
  halvane_test::ManualClock clock_{kNoon};
  std::unique_ptr<DayFileHistoryEngine> engine_;
};

TEST_F(HistoryQueryTest, RangeAndPointLimit) {
  struct Case {
    const char* what;
    int samples;
    std::int64_t start, end;
    std::uint64_t max_points, same_as;  // gives the series of `same_as` points
    bool downsampled;
  };
  // The point limit is clamped to 30 at the bottom and 2000 at the top. Over 30 s, 31 samples
  // stand one second apart with the last on the end of the range, which counts as inside. The
  // largest unsigned value has to act as 2000; read as a signed number it would be -1 and end up
  // at 30.
  const Case cases[] = {
      {"29 samples fit 30 points", 29, kDay0, kDay0 + 30'000, 30, 30, false},
      {"31 samples need buckets", 31, kDay0, kDay0 + 30'000, 30, 30, true},
      {"0 acts as 30", 31, kDay0, kDay0 + 30'000, 0, 30, true},
      {"10 acts as 30", 31, kDay0, kDay0 + 30'000, 10, 30, true},
      {"5000 acts as 2000", 2001, kDay0, kDay0 + 2'000'000, 5000, 2000, true},
      {"the clamp runs on the unsigned value", 2001, kDay0, kDay0 + 2'000'000, kMaxU, 2000, true},
      {"2000 raw samples fit", 2000, kDay0, kDay0 + 2'000'000, kMaxU, 2000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(day("2026-01-01"));
    insert(day("2026-01-01"), good_run(kDay0, 1000, c.samples));
    const HistorySeries s = query(c.start, c.end, c.max_points);
    EXPECT_EQ(s.raw_count, static_cast<std::uint64_t>(c.samples));
    EXPECT_EQ(s.downsampled, c.downsampled);
    if (c.downsampled) {
      EXPECT_LE(s.points.size(), c.same_as);
      EXPECT_GT(s.points.size(), c.same_as * 9 / 10) << "one sample a bucket, give or take";
    } else {
      EXPECT_EQ(s.points.size(), static_cast<std::size_t>(c.samples));
    }
    // Asking with the clamped limit must give an identical series, which shows that the limit
    // really used was that one.
    EXPECT_EQ(s, query(c.start, c.end, c.same_as));
    EXPECT_EQ(s, query(c.end, c.start, c.max_points)) << "a reversed pair";
  }
}

TEST_F(HistoryQueryTest, ZeroLengthRangeReturnsEverySampleAtThatInstant) {
  // Forty samples are more than the limit of 30, but a range without length cannot be divided into
  // buckets, so they all come back raw. The sample one millisecond later is outside the range.
  std::vector<QueryRow> rows(40, QueryRow{kNoon, 1.0});
  rows.push_back({kNoon + 1, 2.0});
  insert(day("2026-01-01"), rows);
  const HistorySeries s = query(kNoon, kNoon, 30);
  EXPECT_FALSE(s.downsampled);
  EXPECT_EQ(s.raw_count, 40U);
  ASSERT_EQ(s.points.size(), 40U);
  EXPECT_EQ(s.points.front(), raw_point(kNoon, 1.0));
}

TEST_F(HistoryQueryTest, LabelFallsBackToTheTagAndLimitsStayAbsent) {
  insert(day("2026-01-01"), {{kNoon, 1.5}});
  for (const char* blank : {"", " \t", "\u3000"}) {
    auto s = engine_->query_series("t", blank, "kg", kDay0, kNoon, 600);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->label, "t") << "label '" << blank << "'";
  }
  auto s = engine_->query_series("t", " 温度 ", "kg", kDay0, kNoon, 600);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->label, " 温度 ") << "a label with text is kept as passed";
  EXPECT_EQ(s->unit, "kg");
  EXPECT_FALSE(s->lo);
  EXPECT_FALSE(s->hi);
  EXPECT_EQ(s->points, std::vector{raw_point(kNoon, 1.5)});
}

TEST_F(HistoryQueryTest, BoundaryFromEarlierHistoryOnly) {
  struct Case {
    const char* what;
    QueryRow before;
    std::optional<double> value;
    HistoryStats stats;
  };
  const Case cases[] = {
      {"good", {kDay0 + 1000, 5.25}, 5.25, {5.25, 5.25, 5.25, 5.25, 1, 0, 1.0}},
      {"bad", {kDay0 + 1000, std::nullopt, "bad"}, std::nullopt, {}},
      {"a value with another quality is not shown", {kDay0 + 1000, 3.0, "uncertain"}, std::nullopt,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(day("2026-01-01"));
    // The range below is given in reverse, so it starts at kDay0 + 10 s. Two samples lie before
    // that start and the later one has to win over the 99.0. The sample at kNoon + 1 lies just
    // past the end, so the range itself is empty.
    insert(day("2026-01-01"), {{kDay0, 99.0}, c.before, {kNoon + 1, 7.0}});
    const HistorySeries s = query(kNoon, kDay0 + 10'000);
    EXPECT_EQ(s.raw_count, 0U);
    EXPECT_FALSE(s.downsampled);
    EXPECT_EQ(s.stats, c.stats);
    // The boundary point stands at the start of the range and not at the time of its sample. With
    // a quality other than good its value is withheld, and it adds nothing to the statistics
    // either.
    HistoryPoint expected = raw_point(kDay0 + 10'000, c.value, parse_quality(c.before.quality));
    expected.is_boundary = true;
    EXPECT_EQ(s.points, std::vector{expected});
  }
}

TEST_F(HistoryQueryTest, BoundaryIsSoughtInTwoFilesAtMost) {
  struct Case {
    const char* what;
    std::vector<int> files;  // day offsets from the start day
    int holds_sample;
    bool found;
  };
  const Case cases[] = {
      {"in the start day's file", {-3, -2, -1, 0}, 0, true},
      {"in the file before the start day's", {-3, -2, -1, 0}, -1, true},
      {"three files back", {-3, -2, -1, 0}, -2, false},
      {"without a start-day file, the newest older file", {-5, -4, -2}, -2, true},
      {"without a start-day file, the second newest", {-5, -4, -2}, -4, true},
      {"without a start-day file, the third newest", {-5, -4, -2}, -5, false},
      {"files after the start day are not searched", {-1, 1}, 1, false},
      {"a gap of days counts files, not days", {-9, 0}, -9, true},
  };
  // Offsets in the table count from this start day, while day_at counts from 2026-01-01, hence the
  // 2 + d further down.
  constexpr std::int64_t kStart = kNoon + 2 * kDayMs;  // start day 2026-01-03
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    fs::create_directories(dir());
    for (int d : c.files) {
      // Before the start even in a later day's file.
      const std::int64_t at = std::min(kStart + d * kDayMs - 1000, kStart - 1000);
      // Each file has a row for another tag, so a file without a match is still a working day file
      // with content, and passing over it uses up one of the two tries.
      std::vector<QueryRow> rows = {{at, 1.0, "good", "other"}};
      if (d == c.holds_sample) rows.push_back({at, 42.0});
      insert(day_at(2 + d), rows);
    }
    const HistorySeries s = query(kStart, kStart + 1000);
    ASSERT_EQ(s.points.size(), c.found ? 1U : 0U);
    if (c.found) {
      EXPECT_TRUE(s.points[0].is_boundary);
      EXPECT_EQ(s.points[0].value, 42.0);
      EXPECT_EQ(s.points[0].ts_ms, kStart) << "the point stands at the start";
    }
  }
}

TEST_F(HistoryQueryTest, RawSampleAtTheStartSuppressesTheBoundary) {
  insert(day("2026-01-01"), {{kDay0, 1.0}, {kNoon, 2.0}, {kNoon + 1000, 3.0}});
  EXPECT_EQ(query(kNoon, kNoon + 5000).points,
            (std::vector{raw_point(kNoon, 2.0), raw_point(kNoon + 1000, 3.0)}));
  // One millisecond after the sample at kNoon, that sample is no longer in the range and becomes
  // the boundary. Statistics use a boundary only when the range holds no raw sample, so here just
  // the 3.0 is counted.
  const HistorySeries later = query(kNoon + 1, kNoon + 5000);
  ASSERT_EQ(later.points.size(), 2U);
  EXPECT_TRUE(later.points[0].is_boundary);
  EXPECT_EQ(later.points[0].value, 2.0);
  EXPECT_EQ(later.stats.good_count, 1U) << "the boundary adds nothing to the statistics of raw samples";
}

TEST_F(HistoryQueryTest, Buckets) {
  // 30 buckets of one second from kNoon.
  constexpr std::int64_t kS = kNoon;
  // A bucket with at least one good sample is good and averages only its good values. The other
  // two cases show that neither count nor position decides the quality: two bad and one
  // device_disconnect give device_disconnect, and bad with uncertain gives bad.
  std::vector<QueryRow> rows = {
      {kS + 100, 10.0},
      {kS + 200, std::nullopt, "device_disconnect"},  // bucket 0
      {kS + 1100, std::nullopt, "bad"},
      {kS + 1200, std::nullopt, "device_disconnect"},
      {kS + 1300, std::nullopt, "bad"},  // bucket 1
      {kS + 2000, 1.0},
      {kS + 2100, 2.0},
      {kS + 2200, 3.0},
      {kS + 2300, 4.0},  // bucket 2
      {kS + 3000, std::nullopt, "bad"},
      {kS + 3100, std::nullopt, "uncertain"},  // bucket 3
      {kS + 30'000, 8.0},  // the end: bucket 29
  };
  for (const QueryRow& r : good_run(kS + 5000, 10, 25, 100.0)) rows.push_back(r);  // bucket 5
  insert(day("2026-01-01"), rows);

  const HistorySeries s = query(kS, kS + 30'000, 30);
  EXPECT_TRUE(s.downsampled);
  // Twelve rows listed above plus the run of 25.
  EXPECT_EQ(s.raw_count, 37U);
  auto bucket = [](std::int64_t ts, std::optional<double> v, std::optional<double> lo,
                   std::optional<double> hi, Q q, std::uint64_t n) {
    HistoryPoint p = raw_point(ts, v, q);
    p.min = lo;
    p.max = hi;
    p.samples = n;
    return p;
  };
  // A bucket takes the time of its sample at index n / 2, a time that was really recorded: index 1
  // of 2 is +200, index 2 of 4 is +2200, and index 12 of 25 is +5120. The sample on the end of the
  // range would compute to bucket 30 and is put into the last one, 29.
  const std::vector<HistoryPoint> expected = {
      bucket(kS + 200, 10.0, 10.0, 10.0, Q::good, 2),
      bucket(kS + 1200, std::nullopt, std::nullopt, std::nullopt, Q::device_disconnect, 3),
      bucket(kS + 2200, 2.5, 1.0, 4.0, Q::good, 4),  // the third of four samples
      bucket(kS + 3100, std::nullopt, std::nullopt, std::nullopt, Q::bad, 2),
      bucket(kS + 5120, 112.0, 100.0, 124.0, Q::good, 25),
      bucket(kS + 30'000, 8.0, 8.0, 8.0, Q::good, 1),
  };
  EXPECT_EQ(s.points, expected) << "empty buckets emit nothing";
}

TEST_F(HistoryQueryTest, StatisticsAreRoundedToFourPlaces) {
  struct Case {
    const char* what;
    std::vector<QueryRow> rows;
    HistoryStats stats;
  };
  // The fields are minimum, maximum, mean, latest, good count, count of the rest, and the share of
  // good samples. In the first case 7 / 3 gives 2.3333 and 3 of 4 gives 0.75. In the second the
  // uncertain 5.0 counts with the rest and does not touch the maximum, although it has a value.
  const Case cases[] = {
      {"3 good and 1 bad",
       {{kNoon, 1.0}, {kNoon + 1, 2.0}, {kNoon + 2, std::nullopt, "bad"}, {kNoon + 3, 4.0}},
       {1.0, 4.0, 2.3333, 4.0, 3, 1, 0.75}},
      {"1 good and 2 bad",
       {{kNoon, 0.12345}, {kNoon + 1, 5.0, "uncertain"}, {kNoon + 2, std::nullopt, "not_inited"}},
       {0.1235, 0.1235, 0.1235, 0.1235, 1, 2, 0.3333}},
      {"halves away from zero below zero", {{kNoon, -0.12345}}, {-0.1235, -0.1235, -0.1235, -0.1235, 1, 0, 1.0}},
      {"latest is the last good value", {{kNoon, 2.0}, {kNoon + 1, std::nullopt, "bad"}},
       {2.0, 2.0, 2.0, 2.0, 1, 1, 0.5}},
      {"none good", {{kNoon, std::nullopt, "bad"}}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, 1, 0.0}},
      {"no samples", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(day("2026-01-01"));
    insert(day("2026-01-01"), c.rows);
    EXPECT_EQ(query(kNoon, kNoon + 10).stats, c.stats);
  }
}

TEST_F(HistoryQueryTest, RowsThatCannotBeReadAreLeftOut) {
  // A table without column types keeps every value's own storage class.
  exec_sql(day("2026-01-01"),
       "CREATE TABLE samples (tag, ts_ms, value, quality);"
       "CREATE INDEX i ON samples(tag, ts_ms);"
       "INSERT INTO samples VALUES ('t', 1767240000000.5, 1.0, 'good');"
       "INSERT INTO samples VALUES ('t', 1767240000001, 2.0, 1);"
       "INSERT INTO samples VALUES ('t', 1767240000002, 'text', 'good');"
       "INSERT INTO samples VALUES ('t', 1767240000003, 7, 'good');"
       "INSERT INTO samples VALUES ('t', 1767240000004, 3.5, 'Good');"
       "INSERT INTO samples VALUES ('t', 1767240000005, NULL, 'no_such_word');"
       "INSERT INTO samples VALUES ('t', 1767240000006, 1.0, 'not_inited');");
  const HistorySeries s = query(kNoon, kNoon + 10);
  // Three of the seven rows are dropped: one with a fractional time, one whose quality is a number
  // and one whose value is text. An integer value is read as 7.0. A quality word that is not known
  // exactly, such as 'Good', keeps the row but turns into not_inited, which also hides its value.
  EXPECT_EQ(s.points, (std::vector{raw_point(kNoon + 3, 7.0), raw_point(kNoon + 4, std::nullopt, Q::not_inited),
                                   raw_point(kNoon + 5, std::nullopt, Q::not_inited),
                                   raw_point(kNoon + 6, std::nullopt, Q::not_inited)}));
  // Rows that were left out are not counted as raw samples.
  EXPECT_EQ(s.raw_count, 4U);
}

TEST_F(HistoryQueryTest, ParseQualityIsExact) {
  const std::pair<const char*, Q> cases[] = {
      {"good", Q::good},           {"uncertain", Q::uncertain},
      {"not_exist", Q::not_exist}, {"not_format", Q::not_format},
      {"bad", Q::bad},             {"device_disconnect", Q::device_disconnect},
      {"not_inited", Q::not_inited}, {"Good", Q::not_inited},
      {" good", Q::not_inited},    {"", Q::not_inited},
  };
  // The match is on the exact word, without trimming or folding case. Anything else maps to
  // not_inited rather than to an error.
  for (const auto& [word, q] : cases) EXPECT_EQ(parse_quality(word), q) << word;
}

TEST_F(HistoryQueryTest, FileWithoutTheTableFailsTheQueryButNotTheFigures) {
  insert(day("2025-12-31"), {{kDay0 - 1000, 1.0}});
  exec_sql(day("2026-01-01"), "CREATE TABLE other (x);");
  // The first range starts half a second before midnight, so its boundary comes from the good file
  // and the error arises on reading the next day. The second starts on 2026-01-02, which has no
  // file, so the search for the boundary goes to the newest older one and fails there.
  const std::tuple<std::int64_t, std::int64_t, const char*> cases[] = {
      {kDay0 - 500, kNoon, "range, after the boundary was found the day before"},
      {kNoon + kDayMs, kNoon + kDayMs, "boundary, without a start-day file"},
  };
  for (const auto& [start, end, what] : cases) {
    auto s = engine_->query_series("t", "", "", start, end, 600);
    ASSERT_FALSE(s) << what;
    EXPECT_EQ(s.error().message(), "no such table: samples") << what;
  }
  auto figures = engine_->storage_stats(30);
  ASSERT_TRUE(figures) << figures.error().joined();
  // The file without the table counts as a day file but adds no rows.
  EXPECT_EQ(figures->day_files, 2U);
  EXPECT_EQ(figures->total_rows, 1U);
}

TEST_F(HistoryQueryTest, DayFileOfRandomBytesIsPassedOver) {
  insert(day_at(-2), {{kDay0 - kDayMs - 1000, 5.0}});  // the boundary, two files back
  write_bytes(day_at(-1), std::string(4096, '\x5a'));
  insert(day_at(0), {{kNoon, 1.0}, {kNoon + 1000, 2.0}});
  write_bytes(day_at(1), "not a database at all, but long enough to have a header of sorts");

  // Two files are examined for the boundary: the start day's, which has nothing before midnight,
  // and the broken one before it. The sample at offset -2 is thus out of reach and the series has
  // no boundary. The broken file after the start day lies in the range and is skipped, unlike a
  // valid database without the table, which fails the query.
  const HistorySeries s = query(kDay0, kNoon + 2 * kDayMs);
  EXPECT_EQ(s.points, (std::vector{raw_point(kNoon, 1.0), raw_point(kNoon + 1000, 2.0)}))
      << "the broken file before the start day counts as examined";

  auto figures = engine_->storage_stats(7);
  ASSERT_TRUE(figures) << figures.error().joined();
  EXPECT_EQ(figures->day_files, 4U);
  // One row at offset -2 and two on 2026-01-01. The two unreadable files are in the file count
  // only.
  EXPECT_EQ(figures->total_rows, 3U);
}

TEST_F(HistoryQueryTest, TagIsBoundExactly) {
  const std::string tag = "a\"b'%";
  insert(day("2026-01-01"), {{kNoon, 1.0, "good", tag},
                             {kNoon + 1, 2.0, "good", "a\"bX'"},
                             {kNoon + 2, 3.0, "good", "%"},
                             {kNoon + 3, 4.0, "good", "A\"B'%"}});
  // The tag is compared for equality and not as a pattern. A LIKE in SQLite ignores the case of
  // ASCII letters and would also return the row in capitals.
  EXPECT_EQ(query(kDay0, kNoon + 10, 600, tag).points, std::vector{raw_point(kNoon, 1.0)});
}

TEST_F(HistoryQueryTest, ExtremeRangeBucketsTodaysFile) {
  insert(day("2026-01-01"), good_run(kNoon, 1000, 40));
  insert(day("2025-12-31"), {{kNoon - kDayMs, 1.0}});
  const HistorySeries s = query(kEarliest, kLatest, 30);
  EXPECT_TRUE(s.downsampled);
  // The row of 2025-12-31 would fall into the same bucket and make it 41, so the count shows that
  // its file was not read. The width of this range is 2^64 - 1, which does not fit in a signed
  // 64-bit integer.
  EXPECT_EQ(s.raw_count, 40U) << "both ends lie outside the calendar: only today's file";
  ASSERT_EQ(s.points.size(), 1U) << "a day is a tiny part of the span";
  EXPECT_EQ(s.points[0].samples, 40U);
  // The sample at index 20 of 40 gives the time, and the mean of 0 to 39 is 19.5.
  EXPECT_EQ(s.points[0].ts_ms, kNoon + 20'000);
  EXPECT_EQ(s.points[0].value, 19.5);

  const HistorySeries wide = query(kEarliest, kNoon + 39'000, 30);
  ASSERT_EQ(wide.points.size(), 1U);
  EXPECT_EQ(wide.points[0].samples, 40U) << "samples near the end of the span land in the last bucket";
}

TEST_F(HistoryQueryTest, ReadsWhatTheEngineRecorded) {
  HistoryGroup g;
  g.id = "g";
  g.name = "g";
  g.mode = HistoryMode::on_change;
  g.min_interval_sec = 0;
  g.tags = {"t"};
  const std::vector<HistoryGroup> groups = {g};
  const std::pair<double, Q> ticks[] = {{1.0, Q::good}, {2.0, Q::good}, {0.0, Q::device_disconnect}};
  for (std::size_t i = 0; i < std::size(ticks); ++i) {
    LiveValues values;
    LiveValue live;
    live.name = "t";
    live.quality = ticks[i].second;
    // The value is set only for good readings, so the 0.0 paired with the disconnect in the table
    // is a filler and must not appear in the series.
    if (ticks[i].second == Q::good) live.value = ticks[i].first;
    values.emplace("t", live);
    auto n = engine_->record_tick(groups, values, kNoon + static_cast<std::int64_t>(i) * 1000);
    ASSERT_TRUE(n) << n.error().joined();
  }
  const HistorySeries s = query(kNoon, kNoon + 5000);
  EXPECT_EQ(s.points, (std::vector{raw_point(kNoon, 1.0), raw_point(kNoon + 1000, 2.0),
                                   raw_point(kNoon + 2000, std::nullopt, Q::device_disconnect)}));
  // Two good samples of three: the mean is 1.5, the share 0.6667, and the latest stays 2.0 because
  // the disconnected reading has no value to replace it.
  EXPECT_EQ(s.stats, (HistoryStats{1.0, 2.0, 1.5, 2.0, 2, 1, 0.6667}));
}

TEST(HistoryCsvExport, LinesQuotingAndNumbers) {
  // The file starts with the UTF-8 byte order mark, by which spreadsheet programs recognise the
  // encoding. Without any series the mark and the header line are still written.
  const std::string kHead =
      "\xEF\xBB\xBF"
      "变量名,名称,时间,数值,单位,最小值,最大值,质量码,桶内样本数\n";
  EXPECT_EQ(HistoryEngine::export_csv({}), kHead);

  auto point = [](std::optional<double> v, std::optional<double> lo, std::optional<double> hi,
                  Q q, std::uint64_t n) {
    HistoryPoint p;
    p.time = "2026-01-01 12:00:00";
    p.value = v;
    p.min = lo;
    p.max = hi;
    p.quality = q;
    p.samples = n;
    return p;
  };
  HistorySeries plain{.tag = "t1", .label = "温度,上", .unit = "°C"};
  plain.points = {point(100.0, 12.5, -0.0375, Q::good, 3),
                  point(std::nullopt, std::nullopt, std::nullopt, Q::device_disconnect, 1),
                  point(1e-7, std::nullopt, 1e21, Q::good, 1)};
  // A series without points adds no line at all, not even one with its name.
  const HistorySeries empty{.tag = "none"};
  HistorySeries quoted{.tag = "a\"b", .label = "", .unit = "line\nbreak"};
  quoted.points = {point(-0.0, std::nullopt, std::nullopt, Q::bad, 1)};

  // Fields holding a comma, a quote or a line break are put in quotes, and a quote inside is
  // doubled. Numbers are written without an exponent, so 1e-7 becomes 0.0000001, and negative zero
  // keeps its sign. Absent values leave their field empty, and an empty label stays empty instead
  // of falling back to the tag.
  EXPECT_EQ(HistoryEngine::export_csv(std::vector{plain, empty, quoted}),
            kHead +
                "t1,\"温度,上\",2026-01-01 12:00:00,100,°C,12.5,-0.0375,good,3\n"
                "t1,\"温度,上\",2026-01-01 12:00:00,,°C,,,device_disconnect,1\n"
                "t1,\"温度,上\",2026-01-01 12:00:00,0.0000001,°C,,1000000000000000000000,good,1\n"
                "\"a\"\"b\",,2026-01-01 12:00:00,-0,\"line\nbreak\",,,bad,1\n");
}

TEST_F(HistoryQueryTest, StorageFigures) {
  fs::remove_all(dir());
  auto none = engine_->storage_stats(90);
  ASSERT_TRUE(none) << none.error().joined();
  EXPECT_EQ(*none, (HistoryStorage{.retention_days = 90})) << "a missing folder";

  fs::create_directories(dir());
  insert(day("2026-1-5"), {{kNoon, 1.0}, {kNoon + 1, 2.0}, {kNoon + 2, 3.0}});
  write_bytes(day("2025-12-31"), "0123456789");
  write_bytes(day("2025-12-31").string() + "-wal", "1234567");
  write_bytes(day("2025-12-31").string() + "-shm", "12345");
  write_bytes(dir() / "hist-2025-12-30.sqlite-wal", "a companion without its day file");
  write_bytes(dir() / "notes.txt", "not a day file");
  // Measured after insert has closed its connection, so the size is the one the engine will find.
  const auto real_bytes = fs::file_size(day("2026-1-5"));

  auto figures = engine_->storage_stats(30);
  ASSERT_TRUE(figures) << figures.error().joined();
  // The 22 bytes are 10 for the unreadable day file, 7 for its -wal and 5 for its -shm. A
  // companion without its day file adds neither bytes nor a day, so the earliest day is 2025-12-31
  // and not the 30th. The latest day keeps the spelling of its file name.
  EXPECT_EQ(*figures, (HistoryStorage{.day_files = 2,
                                      .total_bytes = real_bytes + 22,
                                      .total_rows = 3,
                                      .earliest_day = "2025-12-31",
                                      .latest_day = "2026-1-5",
                                      .retention_days = 30}));
}

// The engine without storage succeeds with empty results instead of failing. It still fills in
// what the caller passed: the tag stands in for a blank label, and the retention is handed back in
// the figures.
TEST(NullHistoryEngine, AnswersEmpty) {
  NullHistoryEngine engine;
  auto s = engine.query_series("t", " ", "kg", 0, 1000, 600);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (HistorySeries{.tag = "t", .label = "t", .unit = "kg"}));
  auto figures = engine.storage_stats(12);
  ASSERT_TRUE(figures);
  EXPECT_EQ(*figures, (HistoryStorage{.retention_days = 12}));
}

}  // namespace
