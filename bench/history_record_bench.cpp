// Recording history. Write throughput: record_tick writing one row per tag
// of an on_change group with deadband 0 and no minimum interval, against a
// raw loop on the same day file with the same pragmas ("BEGIN", one prepared
// INSERT stepped N times, "COMMIT"); `ratio` is the engine's rows per second
// over the raw loop's, the best tick of each within one run. Steady state: a
// tick over 5,000 tags whose values stay within the deadband writes nothing;
// its anchor looks each tag up in the same map and compares it with a
// remembered double. There `ratio` is the tick's best time over the anchor's
// and `allocs_per_tick` the allocations of one tick. The same steady tick
// over a binding made once, as the server records, reads the values by
// number; its anchor reads the same array by number. A grown day file: the
// bound ticks of a plant whose day file already holds a stretch of rows of
// every tag (about 1.9M), each tick recording a sixth of the tags, as an
// on_change group with a minimum interval does; `tick_ms` is the mean over
// the run, checkpoints included, against the same rows written by the raw
// loop into a fresh day file (`fresh_ms`); `wal_max_kb` is the largest the
// grown file's WAL was seen after a tick.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "history/history_store/day_file_engine.hpp"
#include "history/history_store/day_files.hpp"
#include "support/alloc_counter.hpp"
#include "support/bench_data_dir.hpp"
#include "support/history_days.hpp"
#include "support/fastest.hpp"
#include "support/smoke.hpp"

namespace {

namespace hs = quarn_history::history_store;
using quarn_core::history::HistoryGroup;
using quarn_core::history::HistoryMode;
using quarn_core::screen::PointQuality;
using quarn_core::tag_table::LiveValue;
using quarn_core::tag_table::LiveValues;

// Builds one synthetic on_change group with a matching set of live values and drives recording
// benchmarks from it. Each benchmark opens an engine in a data directory of its own and runs one
// untimed tick that must come first, since it creates the day file and gives the engine values to
// compare with. The timed ticks then reuse the same unchanged values and only move `now` on by 1
// ms. The write benchmark alternates engine ticks with a raw writer on the same file, while the
// two steady ones measure their anchor first and hand the tick to a shared timing loop.
struct Project {
  HistoryGroup group;
  LiveValues values;
  std::vector<std::string> names;
};

// Names stay distinct although the line number repeats, because the PV number is the index: tag 1
// is "Line1.PV1" with value 0.5 and tag 8 is "Line1.PV8" with value 4.0. `group.tags` and `names`
// share this order, so a position in one is valid in the other.
Project project(std::size_t tags, double deadband) {
  Project p;
  p.group.id = "grp_bench";
  p.group.name = "bench";
  p.group.mode = HistoryMode::on_change;
  p.group.deadband = deadband;
  p.group.min_interval_sec = 0;
  // A day is 86,400,000 ms, and a timed tick moves the clock by 1 ms, so a steady run stays far
  // from the heartbeat.
  p.group.heartbeat_sec = 86400;
  for (std::size_t i = 0; i < tags; ++i) {
    std::string name = fmt::format("Line{}.PV{}", i % 7, i);
    p.group.tags.push_back(name);
    p.names.push_back(name);
    p.values.emplace(name, LiveValue{.name = name,
                                     .value = static_cast<double>(i) * 0.5,
                                     .quality = PointQuality::good});
  }
  return p;
}

// The project's values by number, in name order, as the server binds them.
std::vector<std::optional<LiveValue>> cells_of(const Project& p) {
  std::vector<std::optional<LiveValue>> cells;
  for (const auto& name : p.names) cells.emplace_back(p.values.find(name)->second);
  return cells;
}

hs::BoundGroups bind_by_name_order(const Project& p, const std::vector<HistoryGroup>& groups) {
  return hs::bind_groups(groups, [&](std::string_view tag) {
    const auto at = std::ranges::find(p.names, tag);
    return at == p.names.end() ? std::nullopt
                               : std::optional(static_cast<std::uint32_t>(at - p.names.begin()));
  });
}

std::unique_ptr<hs::DayFileHistoryEngine> engine_in(const std::filesystem::path& dir) {
  auto engine = hs::DayFileHistoryEngine::open(dir);
  if (!engine) throw std::runtime_error(engine.error().joined());
  return std::move(*engine);
}

// SQLITE_DONE counts as success because a finished INSERT step returns it, while prepare and exec
// return SQLITE_OK. One check therefore serves all three.
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

// The raw loop over one writer connection of the day file.
struct RawWriter {
  quarn_core::sqlite::Connection db;
  sqlite3_stmt* insert = nullptr;

  // Prepared once here, so the timed loop pays for binding and stepping but not for parsing the
  // SQL.
  explicit RawWriter(const std::filesystem::path& file) : db(open(file)) {
    check(sqlite3_prepare_v2(db.raw(),
                             "INSERT INTO samples (tag, ts_ms, value, quality) VALUES (?1, ?2, ?3, ?4)",
                             -1, &insert, nullptr),
          db.raw());
  }
  // The destructor body runs before the members are destroyed, so the statement is finalized while
  // `db` still exists.
  ~RawWriter() { sqlite3_finalize(insert); }
  // A copy would hold the same statement pointer and finalize it a second time.
  RawWriter(const RawWriter&) = delete;
  RawWriter& operator=(const RawWriter&) = delete;

  static quarn_core::sqlite::Connection open(const std::filesystem::path& file) {
    auto db = hs::open_day_file(file, false);
    if (!db) throw std::runtime_error(db.error().joined());
    return std::move(*db);
  }

  // Writes one row per live value at `ts` in a single transaction, so the cost of the commit is
  // spread over all rows of the tick.
  std::size_t write(const Project& p, std::int64_t ts) {
    sqlite3* raw = db.raw();
    check(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), raw);
    for (const auto& [name, live] : p.values) {
      // SQLITE_TRANSIENT has SQLite copy the name; the quality below is a literal that outlives
      // the statement, so it can be bound as static without a copy.
      sqlite3_bind_text(insert, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 2, ts);
      sqlite3_bind_double(insert, 3, live.value->as_number());
      sqlite3_bind_text(insert, 4, "good", 4, SQLITE_STATIC);
      check(sqlite3_step(insert), raw);
      // A stepped statement must be reset before it can be bound again for the next row.
      sqlite3_reset(insert);
    }
    check(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw);
    return p.values.size();
  }

  // The rows of `picked` of `names`, in one transaction.
  std::size_t write_some(const std::vector<std::string>& names, const std::vector<std::size_t>& picked,
                         std::int64_t ts) {
    sqlite3* raw = db.raw();
    check(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), raw);
    for (const std::size_t i : picked) {
      sqlite3_bind_text(insert, 1, names[i].data(), static_cast<int>(names[i].size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 2, ts);
      sqlite3_bind_double(insert, 3, static_cast<double>(i));
      sqlite3_bind_text(insert, 4, "good", 4, SQLITE_STATIC);
      check(sqlite3_step(insert), raw);
      sqlite3_reset(insert);
    }
    check(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw);
    return picked.size();
  }
};

double since_ns(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

void BM_RecordTickWrite(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Project p = project(n, 0.0);
  const std::vector<HistoryGroup> groups = {p.group};
  halvane_bench::DataDir dir;
  auto engine = engine_in(dir.path());
  std::int64_t now = quarn_core::system_clock().now_ms();
  if (!engine->record_tick(groups, p.values, now)) throw std::runtime_error("first tick failed");
  const auto days = engine->cached_days();
  // The raw writer needs the day file to exist, so it is opened only after the first tick, on the
  // day that tick cached.
  RawWriter raw(hs::day_file_path(dir.path(), days.front()));

  double best_engine = 1e300;
  double best_raw = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The values are the same in every tick; with deadband 0 an unchanged value must still produce
    // a row, which the count check below enforces.
    auto rows = engine->record_tick(groups, p.values, ++now);
    best_engine = std::min(best_engine, since_ns(t0));
    if (!rows || *rows != n) state.SkipWithError("the tick did not write every tag");
    const auto t1 = std::chrono::steady_clock::now();
    // Both writers add n rows per iteration to the same file, so the table grows equally for each.
    benchmark::DoNotOptimize(raw.write(p, now));
    best_raw = std::min(best_raw, since_ns(t1));
  }
  const double engine_rows_per_sec = static_cast<double>(n) * 1e9 / best_engine;
  const double raw_rows_per_sec = static_cast<double>(n) * 1e9 / best_raw;
  state.counters["rows_per_sec"] = engine_rows_per_sec;
  state.counters["raw_rows_per_sec"] = raw_rows_per_sec;
  // n cancels out, leaving raw time over engine time: for 1000 rows, 2 ms in the engine is 500,000
  // rows per second and 1 ms raw is 1,000,000, a ratio of 0.5.
  state.counters["ratio"] = engine_rows_per_sec / raw_rows_per_sec;
}
BENCHMARK(BM_RecordTickWrite)
    ->Apply(halvane_bench::args<1000, 10000, 100000>)
    ->Unit(benchmark::kMillisecond);

// Times ticks that must write no row: the fastest, against the anchor, with
// the allocations per tick.
template <class Tick>
void steady_ticks(benchmark::State& state, double anchor_ns, const Tick& tick) {
  double best = 1e300;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    // Read before the clock starts, and again after it stops, so reading the counter is not part
    // of the timed span.
    const std::uint64_t a0 = halvane_bench::allocation_count();
    const auto t0 = std::chrono::steady_clock::now();
    auto rows = tick();
    best = std::min(best, since_ns(t0));
    allocs += halvane_bench::allocation_count() - a0;
    if (!rows || *rows != 0) state.SkipWithError("a steady tick wrote rows");
  }
  state.counters["tick_us"] = best / 1e3;
  state.counters["anchor_us"] = anchor_ns / 1e3;
  // Time over time, so lower is better here, the reverse of the write benchmark's ratio.
  state.counters["ratio"] = best / anchor_ns;
  // An average over all iterations, unlike the best time: 3000 allocations in 1000 ticks give 3.
  // The lower bound of 1 keeps the divisor from being zero.
  state.counters["allocs_per_tick"] =
      static_cast<double>(allocs) /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void BM_SteadyTick(benchmark::State& state) {
  constexpr std::size_t kTags = 5000;
  const Project p = project(kTags, 0.05);
  const std::vector<HistoryGroup> groups = {p.group};
  halvane_bench::DataDir dir;
  auto engine = engine_in(dir.path());
  std::int64_t now = quarn_core::system_clock().now_ms();
  // A failed tick becomes 0 through value_or and so throws just like an incomplete one.
  if (engine->record_tick(groups, p.values, now).value_or(0) != kTags)
    throw std::runtime_error("the first tick must write every tag");

  // Kept in the order of `names`, so index i below pairs a tag with its own earlier value.
  std::vector<double> remembered;
  for (const auto& name : p.names) remembered.push_back(p.values.find(name)->second.value->as_number());
  const double anchor_ns = halvane_bench::fastest_ns(
      [&] {
        std::size_t changed = 0;
        for (std::size_t i = 0; i < p.names.size(); ++i) {
          const auto it = p.values.find(p.names[i]);
          if (it == p.values.end() || !it->second.value) continue;
          // The values never change, so each difference is 0, below 0.05, and `changed` stays 0;
          // returning it gives the loop a result.
          if (std::fabs(it->second.value->as_number() - remembered[i]) >= 0.05) ++changed;
        }
        return changed;
      },
      50);

  steady_ticks(state, anchor_ns, [&] { return engine->record_tick(groups, p.values, ++now); });
}
BENCHMARK(BM_SteadyTick)->Unit(benchmark::kMicrosecond);

void BM_SteadyTickBound(benchmark::State& state) {
  constexpr std::size_t kTags = 5000;
  const Project p = project(kTags, 0.05);
  const std::vector<HistoryGroup> groups = {p.group};
  halvane_bench::DataDir dir;
  auto engine = engine_in(dir.path());
  std::vector<std::optional<LiveValue>> cells = cells_of(p);
  const hs::BoundGroups bound = bind_by_name_order(p, groups);
  std::int64_t now = quarn_core::system_clock().now_ms();
  if (engine->record_tick_bound(bound, cells, now).value_or(0) != kTags)
    throw std::runtime_error("the first tick must write every tag");

  std::vector<double> remembered;
  for (const auto& cell : cells) remembered.push_back(cell->value->as_number());
  const double anchor_ns = halvane_bench::fastest_ns(
      [&] {
        std::size_t changed = 0;
        for (std::size_t i = 0; i < cells.size(); ++i) {
          if (!cells[i] || !cells[i]->value) continue;
          if (std::fabs(cells[i]->value->as_number() - remembered[i]) >= 0.05) ++changed;
        }
        return changed;
      },
      50);

  steady_ticks(state, anchor_ns,
               [&] { return engine->record_tick_bound(bound, cells, ++now); });
}
BENCHMARK(BM_SteadyTickBound)->Unit(benchmark::kMicrosecond);

// Whether tag `i` records in tick `t`: four ticks in 25, about every sixth,
// so a tick writes 16 % of the tags and each tag's rows land a few ticks apart.
bool records_in(std::size_t i, std::int64_t t) {
  const auto r = (static_cast<std::int64_t>(i) + t) % 25;
  return r % 6 == 0 && r < 24;
}

// `ticks` past ticks of that pattern, one a second before `now`, in large
// transactions: the index as a day of recording leaves it.
void grow_day_file(const std::filesystem::path& file, const std::vector<std::string>& names,
                   std::int64_t now, std::int64_t ticks) {
  auto db = hs::open_day_file(file, false);
  if (!db) throw std::runtime_error(db.error().joined());
  sqlite3* raw = db->raw();
  halvane_bench::sqlite_check(sqlite3_exec(raw, "PRAGMA cache_size = -262144", nullptr, nullptr, nullptr), raw);
  sqlite3_stmt* insert = nullptr;
  halvane_bench::sqlite_check(
      sqlite3_prepare_v2(raw, "INSERT INTO samples (tag, ts_ms, value, quality) VALUES (?1, ?2, ?3, ?4)",
                         -1, &insert, nullptr),
      raw);
  for (std::int64_t t = 0; t < ticks; ++t) {
    if (t % 60 == 0) halvane_bench::sqlite_check(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), raw);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!records_in(i, t)) continue;
      sqlite3_bind_text(insert, 1, names[i].data(), static_cast<int>(names[i].size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, now - (ticks - t) * 1000);
      sqlite3_bind_double(insert, 3, static_cast<double>(t) + static_cast<double>(i) * 0.5);
      sqlite3_bind_text(insert, 4, "good", 4, SQLITE_STATIC);
      halvane_bench::sqlite_check(sqlite3_step(insert), raw);
      sqlite3_reset(insert);
    }
    if (t % 60 == 59 || t + 1 == ticks)
      halvane_bench::sqlite_check(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw);
  }
  sqlite3_finalize(insert);
  halvane_bench::sqlite_check(
      sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), raw);
}

std::uintmax_t file_kb(const std::filesystem::path& file) {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(file, ec);
  return ec ? 0 : bytes / 1024;
}

void BM_GrownDayTick(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  // About 1.9M rows already in the file: 20 minutes at 10k tags.
  const std::int64_t past_ticks = halvane_bench::sized<std::int64_t>(
      static_cast<std::int64_t>(1200 * 10000 / n), 30);
  Project p = project(n, 0.05);
  std::vector<HistoryGroup> groups = {p.group};
  halvane_bench::DataDir dir;
  const std::int64_t start = quarn_core::system_clock().now_ms();
  const std::string day = quarn_core::date_text(quarn_core::local_date_of_ms(start));
  const auto file = hs::day_file_path(dir.path(), day);
  grow_day_file(file, p.names, start, past_ticks);

  auto engine = engine_in(dir.path());
  std::vector<std::optional<LiveValue>> cells = cells_of(p);
  const hs::BoundGroups bound = bind_by_name_order(p, groups);
  // The first tick remembers every tag.
  std::int64_t now = start;
  if (engine->record_tick_bound(bound, cells, now).value_or(0) != n)
    throw std::runtime_error("the first tick must write every tag");

  halvane_bench::DataDir fresh_dir;
  RawWriter fresh(hs::day_file_path(fresh_dir.path(), day));
  std::vector<std::size_t> picked;
  double engine_ns = 0;
  double fresh_ns = 0;
  std::uintmax_t wal_max_kb = 0;
  std::int64_t t = past_ticks;
  for (auto _ : state) {
    ++t;
    now += 1000;
    picked.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (!records_in(i, t)) continue;
      picked.push_back(i);
      cells[i]->value = cells[i]->value->as_number() + 1.0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto rows = engine->record_tick_bound(bound, cells, now);
    engine_ns += since_ns(t0);
    if (!rows || *rows != picked.size()) state.SkipWithError("the tick did not write its tags");
    wal_max_kb = std::max(wal_max_kb, file_kb(file.native() + "-wal"));

    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fresh.write_some(p.names, picked, now));
    fresh_ns += since_ns(t1);
  }
  const auto ticks = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["rows_per_tick"] = static_cast<double>(picked.size());
  state.counters["tick_ms"] = engine_ns / ticks / 1e6;
  state.counters["fresh_ms"] = fresh_ns / ticks / 1e6;
  state.counters["ratio"] = engine_ns / fresh_ns;
  state.counters["wal_max_kb"] = static_cast<double>(wal_max_kb);
  state.counters["file_mb"] = static_cast<double>(file_kb(file)) / 1024.0;
}
BENCHMARK(BM_GrownDayTick)
    ->Apply(halvane_bench::args<10000, 100000>)
    ->Iterations(halvane_bench::iterations(120))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
