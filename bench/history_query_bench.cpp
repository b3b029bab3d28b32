// Reading history back, each figure against a reference measured in the same
// run on the same files; `ratio` is the engine's rate over the reference's.
//
// Query: a day file with one sample a second for the queried tag and for 20
// other tags, read whole by query_series; the reference is a raw prepared
// loop over the same range SELECT that only reads the three columns into a
// vector. Seven days: the same over seven day files (the queried tag and two
// others), bucketed to 600 points. Storage: storage_stats over day files
// against a bare loop of stat and "SELECT COUNT(*) FROM samples" per file.
// Export: export_csv of 20 series of 2000 points against the compact JSON of
// the same series.
//
// The last argument is the size; 100000 stands for the full size reported
// (a day of seconds, 30 files of 100,000 rows) and is left out of the smoke run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/record/write.hpp"
#include "history/history_store/day_file_engine.hpp"
#include "history/history_store/day_files.hpp"
#include "support/bench_data_dir.hpp"
#include "support/fastest.hpp"
#include "support/history_days.hpp"
#include "support/smoke.hpp"

namespace {

namespace fs = std::filesystem;
namespace hs = quarn_history::history_store;

constexpr std::int64_t kFull = 100000;
using halvane_bench::Row;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr const char* kTag = "Line1.PV0";

double since_ns(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

using halvane_bench::sqlite_check;

// Local midnight of the day before today, so every sample lies in one day file.
std::int64_t yesterday_midnight() {
  const std::int64_t at = quarn_core::system_clock().now_ms() - kDayMs;
  const quarn_core::LocalTime t = quarn_core::local_time_of(at);
  return at - ((t.hour * 3600LL + t.minute * 60LL + t.second) * 1000LL + t.millisecond);
}

// `per_tag` samples a second apart from `from` for the queried tag and `others` more.
void fill_day(const fs::path& dir, std::int64_t from, std::int64_t per_tag, int others) {
  std::vector<std::string> tags = {kTag};
  for (int k = 1; k <= others; ++k) tags.push_back(fmt::format("Line{}.PV{}", k % 7, k));
  halvane_bench::fill_history_day(dir, from, per_tag, tags);
}

std::unique_ptr<hs::DayFileHistoryEngine> engine_in(const fs::path& dir) {
  auto engine = hs::DayFileHistoryEngine::open(dir);
  if (!engine) throw std::runtime_error(engine.error().joined());
  return std::move(*engine);
}

struct RawRow {
  std::int64_t ts_ms;
  double value;
  bool has_value;
  std::string quality;
};

// The reference: the range SELECT on each file, the three columns into a vector.
std::size_t raw_range(const std::vector<fs::path>& files, std::int64_t start, std::int64_t end) {
  std::vector<RawRow> rows;
  for (const fs::path& file : files) {
    sqlite3* db = nullptr;
    sqlite_check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
    sqlite3_stmt* stmt = nullptr;
    sqlite_check(sqlite3_prepare_v2(db,
                             "SELECT ts_ms, value, quality FROM samples WHERE tag = ?1 AND ts_ms >= ?2 "
                             "AND ts_ms <= ?3 ORDER BY ts_ms ASC",
                             -1, &stmt, nullptr),
          db);
    sqlite3_bind_text(stmt, 1, kTag, -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, start);
    sqlite3_bind_int64(stmt, 3, end);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* q = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
      rows.push_back({sqlite3_column_int64(stmt, 0), sqlite3_column_double(stmt, 1),
                      sqlite3_column_type(stmt, 1) != SQLITE_NULL, q ? q : ""});
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  return rows.size();
}

std::vector<fs::path> day_paths(const fs::path& dir) {
  std::vector<fs::path> out;
  const auto files = hs::list_day_files(dir);
  if (!files) throw std::runtime_error(files.error().joined());
  for (const auto& f : *files) out.push_back(f.path);
  return out;
}

void run_query(benchmark::State& state, int days, int others) {
  const auto max_points = static_cast<std::uint64_t>(state.range(0));
  const std::int64_t per_day = state.range(1) == kFull ? 86'400 : state.range(1);
  halvane_bench::DataDir dir;
  const std::int64_t first = yesterday_midnight() - (days - 1) * kDayMs;
  for (int d = 0; d < days; ++d) fill_day(dir.path(), first + d * kDayMs, per_day, others);
  const std::int64_t start = first;
  const std::int64_t end = first + (days - 1) * kDayMs + (per_day - 1) * 1000;
  auto engine = engine_in(dir.path());
  const auto files = day_paths(dir.path());

  double best_engine = 1e300;
  double best_raw = 1e300;
  std::uint64_t rows = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto s = engine->query_series(kTag, "", "", start, end, max_points);
    best_engine = std::min(best_engine, since_ns(t0));
    if (!s) {
      state.SkipWithError(s.error().joined().c_str());
      return;
    }
    rows = s->raw_count;
    benchmark::DoNotOptimize(s->points.data());
    const auto t1 = std::chrono::steady_clock::now();
    const std::size_t raw_rows = raw_range(files, start, end);
    best_raw = std::min(best_raw, since_ns(t1));
    if (raw_rows != rows) state.SkipWithError("the two reads disagree");
  }
  const double rows_per_sec = static_cast<double>(rows) * 1e9 / best_engine;
  const double raw_per_sec = static_cast<double>(rows) * 1e9 / best_raw;
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["query_ms"] = best_engine / 1e6;
  state.counters["raw_ms"] = best_raw / 1e6;
  state.counters["rows_per_sec"] = rows_per_sec;
  state.counters["ratio"] = rows_per_sec / raw_per_sec;
}

void BM_QueryDay(benchmark::State& state) { run_query(state, 1, 20); }
BENCHMARK(BM_QueryDay)
    ->Apply(halvane_bench::args<Row{600, 2000}, Row{600, kFull}, Row{2000, kFull}>)
    ->Unit(benchmark::kMillisecond);

void BM_QuerySevenDays(benchmark::State& state) { run_query(state, 7, 2); }
BENCHMARK(BM_QuerySevenDays)
    ->Apply(halvane_bench::args<Row{600, 2000}, Row{600, kFull}>)
    ->Unit(benchmark::kMillisecond);

void BM_StorageStats(benchmark::State& state) {
  const std::int64_t per_file = state.range(0) == kFull ? 100'000 : state.range(0);
  constexpr int kFiles = 30;
  halvane_bench::DataDir dir;
  const std::int64_t last = yesterday_midnight();
  for (int d = 0; d < kFiles; ++d) fill_day(dir.path(), last - d * kDayMs, per_file / 5, 4);
  auto engine = engine_in(dir.path());
  const auto files = day_paths(dir.path());

  const double reference_ns = halvane_bench::fastest_ns(
      [&] {
        std::uint64_t bytes = 0;
        std::int64_t rows = 0;
        for (const fs::path& file : files) {
          std::error_code ec;
          bytes += fs::file_size(file, ec);
          sqlite3* db = nullptr;
          sqlite_check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
          sqlite3_stmt* stmt = nullptr;
          sqlite_check(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM samples", -1, &stmt, nullptr), db);
          if (sqlite3_step(stmt) == SQLITE_ROW) rows += sqlite3_column_int64(stmt, 0);
          sqlite3_finalize(stmt);
          sqlite3_close(db);
        }
        return bytes + static_cast<std::uint64_t>(rows);
      },
      5);
  double best = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto figures = engine->storage_stats(90);
    best = std::min(best, since_ns(t0));
    if (!figures || figures->total_rows != static_cast<std::uint64_t>(per_file / 5 * 5 * kFiles))
      state.SkipWithError("the figures are wrong");
  }
  state.counters["stats_ms"] = best / 1e6;
  state.counters["reference_ms"] = reference_ns / 1e6;
  state.counters["ratio"] = reference_ns / best;
}
BENCHMARK(BM_StorageStats)->Apply(halvane_bench::args<1000, kFull>)->Unit(benchmark::kMillisecond);

void BM_ExportCsv(benchmark::State& state) {
  std::vector<hs::HistorySeries> series(20);
  const std::int64_t t0 = yesterday_midnight();
  for (std::size_t k = 0; k < series.size(); ++k) {
    hs::HistorySeries& s = series[k];
    s.tag = fmt::format("Line{}.PV{}", k % 7, k);
    s.label = fmt::format("{}号线温度", k);
    s.unit = "°C";
    s.downsampled = true;
    for (int i = 0; i < 2000; ++i) {
      hs::HistoryPoint p;
      p.ts_ms = t0 + i * 43'200;
      p.time = quarn_core::format_local_ms(p.ts_ms);
      p.value = 50.0 + (i % 1000) * 0.0137;
      p.min = *p.value - 0.25;
      p.max = *p.value + 0.5;
      p.samples = 43;
      s.points.push_back(std::move(p));
    }
  }
  std::size_t json_bytes = 0;
  const double json_ns = halvane_bench::fastest_ns(
      [&] {
        std::size_t n = 0;
        for (const auto& s : series) n += quarn_core::record::to_compact(s).size();
        json_bytes = n;
        return n;
      },
      5);
  double best = 1e300;
  std::size_t csv_bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string csv = hs::HistoryEngine::export_csv(series);
    best = std::min(best, since_ns(start));
    csv_bytes = csv.size();
  }
  state.counters["csv_ms"] = best / 1e6;
  state.counters["json_ms"] = json_ns / 1e6;
  state.counters["csv_bytes"] = static_cast<double>(csv_bytes);
  state.counters["json_bytes"] = static_cast<double>(json_bytes);
  state.counters["ratio"] = json_ns / best;
}
BENCHMARK(BM_ExportCsv)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
