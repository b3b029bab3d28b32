// The alarm engine over its database file (WAL, synchronous NORMAL), each
// against the raw SQLite work it cannot avoid, measured in the same run:
// - the pass that raises 5,000 alarms, against the same 5,000 upserts stepped
//   through one prepared statement of the store's SQL, one per row;
// - steady passes over the same 5,000 rules (no database change: the changes
//   per pass are a counter), against a bare loop that looks each rule's tag up
//   in the same value map and compares it with the threshold; the ratio is the
//   engine's bookkeeping per rule, with the allocations per pass beside it;
// - a history page of 500 at offsets 0 and 100,000 and the history count on a
//   file of 1,000,000 rows, against the same SELECT stepped raw, reading the
//   columns without building records.
// `ratio` = engine / reference.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "alarm_fixture.hpp"
#include "support/alloc_counter.hpp"
#include "support/fastest.hpp"
#include "support/smoke.hpp"

namespace {

using namespace alarm_bench;
using Clock = std::chrono::steady_clock;

const std::size_t kRules = halvane_bench::sized<std::size_t>(5000, 200);
constexpr int kReferenceRuns = 3;
// Reads are cheap enough to take the fastest of many, as the engine side does.
constexpr int kReadReferenceRuns = 30;

double elapsed_ns(Clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

void BM_EvaluateRaise5000(benchmark::State& state) {
  const RuleSet set(kRules, 90.0);
  const auto& clock = quarn_core::system_clock();
  DbFile file("raise.sqlite");

  // The rows the raise writes, for the raw side.
  std::vector<UpsertRow> rows;
  {
    auto engine = open_engine(file.path(), clock);
    must(engine->evaluate(set.rules, set.latest, set.tags, {}, kT0));
    rows = upsert_rows(engine->active_alarms());
  }
  // Setup outside the timing: a fresh file with the schema, as the engine has it.
  double reference_best = 1e300;
  for (int i = 0; i < kReferenceRuns; ++i) {
    file.remove();
    must(as::AlarmDb::open(file.path()));
    RawDb raw(file.path());
    sqlite3_stmt* upsert = raw.prepare(as::kUpsertActiveSql);
    const auto t0 = Clock::now();
    raw_upserts(upsert, rows);
    reference_best = std::min(reference_best, elapsed_ns(t0));
  }

  double best = 1e300;
  for (auto _ : state) {
    state.PauseTiming();
    file.remove();
    auto engine = open_engine(file.path(), clock);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    must(engine->evaluate(set.rules, set.latest, set.tags, {}, kT0));
    best = std::min(best, elapsed_ns(t0));
    state.PauseTiming();
    if (engine->active_alarms().size() != kRules) state.SkipWithError("not every rule raised");
    engine.reset();
    state.ResumeTiming();
  }
  report_ratio(state, best, reference_best);
}
BENCHMARK(BM_EvaluateRaise5000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(halvane_bench::iterations(5));

void BM_EvaluateSteady5000(benchmark::State& state) {
  const RuleSet set(kRules, 90.0);
  DbFile file("steady.sqlite");
  auto engine = open_engine(file.path(), quarn_core::system_clock());
  must(engine->evaluate(set.rules, set.latest, set.tags, {}, kT0));  // raises, and prunes
  const std::int64_t now = kT0 + 1000;
  must(engine->evaluate(set.rules, set.latest, set.tags, {}, now));

  // What a pass cannot do without: each rule's value found and compared.
  const double reference_ns = halvane_bench::fastest_ns(
      [&] {
        std::size_t over = 0;
        for (const AlarmRule& r : set.rules) {
          auto it = set.latest.find(r.tag);
          if (it == set.latest.end() || !it->second.value) continue;
          const double* v = it->second.value->if_number();
          if (v && *v > r.threshold) ++over;
        }
        return over;
      },
      20);

  const std::int64_t changes_before = engine->db().connection().total_changes();
  const auto allocs_before = halvane_bench::allocation_count();
  double best = 1e300;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    must(engine->evaluate(set.rules, set.latest, set.tags, {}, now));
    best = std::min(best, elapsed_ns(t0));
  }
  const auto passes = static_cast<double>(state.iterations());
  state.counters["db_changes_per_pass"] =
      static_cast<double>(engine->db().connection().total_changes() - changes_before) / passes;
  state.counters["allocs_per_pass"] =
      static_cast<double>(halvane_bench::allocation_count() - allocs_before) / passes;
  report_ratio(state, best, reference_ns);
}
BENCHMARK(BM_EvaluateSteady5000)->Unit(benchmark::kMillisecond);

// --- history reads ---------------------------------------------------------

const std::int64_t kHistoryRows = halvane_bench::sized<std::int64_t>(1'000'000, 2'000);
constexpr std::int64_t kPage = 500;

// 1,000,000 history rows of one realistic shape, one second apart, made
// inside SQLite so the file is quick to build; shared by the history
// benchmarks of the run.
const DbFile& history_file() {
  static const DbFile file("history.sqlite");
  static const bool built = [] {
    must(as::AlarmDb::open(file.path()));
    RawDb raw(file.path());
    raw.exec(fmt::format(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1) "
        "INSERT INTO alarm_history SELECT printf('alm-%d-5f3a9c21-%d', {1} + i * 1000, i), "
        "printf('alm_tt%05d_hi', i % 5000), printf('%d 号出口温度 偏高', i % 5000), "
        "printf('Line%d.TT%05d', i % 8, i % 5000), printf('%d 号泵', i % 20), '工艺越限', "
        "'high', 'high', printf('%d 号泵 %d 号出口温度 偏高（触发 90℃，限值 80℃）', i % 20, "
        "i % 5000), 90.0, 79.0, 80.0, '℃', '2026-01-01 08:00:00', '2026-01-01 08:01:00', "
        "{1} + i * 1000, 60, 1.0, 0.017, 'normal', i % 2, "
        "CASE WHEN i % 2 = 1 THEN '值班员' ELSE '' END, "
        "CASE WHEN i % 2 = 1 THEN '2026-01-01 08:00:30' ELSE '' END, '', "
        "printf('[{{\"tag\":\"Line%d.TT%05d\",\"label\":\"%d 号出口温度\",\"value\":90.5,"
        "\"unit\":\"℃\",\"quality\":\"good\"}}]', i % 8, i % 5000, i % 5000) FROM n;"
        "COMMIT;",
        kHistoryRows, kT0));
    return true;
  }();
  benchmark::DoNotOptimize(built);
  return file;
}

// Every column of a page row read as the raw API hands it over.
std::size_t raw_page(sqlite3_stmt* s, std::int64_t offset) {
  sqlite3_bind_null(s, 1);
  sqlite3_bind_null(s, 2);
  sqlite3_bind_int64(s, 3, kPage);
  sqlite3_bind_int64(s, 4, offset);
  std::size_t bytes = 0;
  const int columns = sqlite3_column_count(s);
  while (sqlite3_step(s) == SQLITE_ROW) {
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(s, c)) {
        case SQLITE_INTEGER:
          bytes += static_cast<std::size_t>(sqlite3_column_int64(s, c) & 1);
          break;
        case SQLITE_FLOAT:
          bytes += sqlite3_column_double(s, c) > 0.0 ? 1 : 0;
          break;
        case SQLITE_TEXT:
          benchmark::DoNotOptimize(sqlite3_column_text(s, c));
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(s, c));
          break;
        default:
          break;
      }
    }
  }
  sqlite3_reset(s);
  return bytes;
}

void BM_QueryHistoryPage(benchmark::State& state) {
  const std::int64_t offset = state.range(1);
  const DbFile& file = history_file();
  auto db = must(as::AlarmDb::open(file.path()));
  RawDb raw(file.path());
  sqlite3_stmt* page = raw.prepare(as::kQueryHistorySql);
  const double reference_ns =
      halvane_bench::fastest_ns([&] { return raw_page(page, offset); }, kReadReferenceRuns);

  double best = 1e300;
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto records = must(db.query_history_range(std::nullopt, std::nullopt, kPage, offset));
    best = std::min(best, elapsed_ns(t0));
    rows = records.size();
  }
  if (rows != static_cast<std::size_t>(kPage)) state.SkipWithError("short page");
  report_ratio(state, best, reference_ns);
}
// Arguments: rows in the file, offset.
BENCHMARK(BM_QueryHistoryPage)
    ->Args({kHistoryRows, 0})
    ->Args({kHistoryRows, halvane_bench::sized<std::int64_t>(100'000, 1'000)})
    ->Unit(benchmark::kMillisecond);

void BM_CountHistory(benchmark::State& state) {
  const DbFile& file = history_file();
  auto db = must(as::AlarmDb::open(file.path()));
  RawDb raw(file.path());
  sqlite3_stmt* count = raw.prepare(as::kCountHistorySql);
  const double reference_ns = halvane_bench::fastest_ns(
      [&] {
        sqlite3_step(count);
        const std::int64_t n = sqlite3_column_int64(count, 0);
        sqlite3_reset(count);
        return n;
      },
      kReadReferenceRuns);

  double best = 1e300;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    n = must(db.count_history());
    best = std::min(best, elapsed_ns(t0));
  }
  if (n != static_cast<std::uint64_t>(kHistoryRows)) state.SkipWithError("wrong count");
  report_ratio(state, best, reference_ns);
}
BENCHMARK(BM_CountHistory)->Arg(kHistoryRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
