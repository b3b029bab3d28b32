// The equipment-statistics share of one collection tick: 500 enabled
// machines with a run signal and an output counter, ticks 2 s apart, on a
// database file in WAL mode with synchronous NORMAL. It runs under the
// engine's lock on every tick.
//
// - Steady: no status changes. The machines were started in five groups 2 s
//   apart, so every tick refreshes the rows of one group (100 of 500).
// - Changing: one machine in ten changes status on every tick and every
//   output counter counts.
//
// Each runs with and without the record a tick keeps to undo itself after a
// failure (argument 1 and 0). The reference, measured in the same run on the
// same file, steps the statements that tick makes (counted by tracing a few
// ticks first) raw in one transaction through prepared statements: updates of
// existing rows, inserts of new ones and counter upserts. `ratio` is the
// tick's mean time over the reference's; `allocs_per_tick` counts every
// operator new of the tick.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "history/oee_store/stored_oee_engine.hpp"
#include "support/alloc_counter.hpp"
#include "support/bench_data_dir.hpp"

namespace {

using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using quarn_core::tag_table::LiveValue;
using quarn_core::tag_table::LiveValues;
using quarn_history::oee_store::StoredOeeEngine;

constexpr int kEquipments = 500;
constexpr int kGroups = 5;
constexpr std::int64_t kTickMs = 2000;
// 2024-03-11 08:00:10 in Shanghai: hours of the day shift lie ahead.
constexpr std::int64_t kStartMs = 1'710'115'210'000;
constexpr int kReferenceRuns = 30;

struct Fixture {
  halvane_bench::DataDir dir;
  std::unique_ptr<StoredOeeEngine> engine;
  quarn_core::oee::OeeProjectConfig config;
  LiveValues values;
  std::vector<LiveValue*> run;
  std::vector<LiveValue*> out;
  std::int64_t now = kStartMs;
  int ticks = 0;
};

void set_zone() {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
}

std::unique_ptr<Fixture> make_fixture(bool keep_undo) {
  auto f = std::make_unique<Fixture>();
  auto opened = StoredOeeEngine::open(f->dir.path() / "oee.sqlite");
  if (!opened) return nullptr;
  f->engine = std::move(*opened);
  f->engine->keep_tick_undo(keep_undo);
  for (int i = 0; i < kEquipments; ++i) {
    quarn_core::oee::EquipmentOeeConfig e;
    e.screen_id = fmt::format("line{}", i / 50);
    e.unit_id = fmt::format("machine{:03}", i);
    e.id = e.canonical_key();
    e.device_name = fmt::format("{}号机", i);
    e.run_tag = fmt::format("Line{}.M{:03}.Run", i / 50, i);
    e.output_tag = fmt::format("Line{}.M{:03}.Count", i / 50, i);
    f->values.emplace(*e.run_tag,
                      LiveValue{*e.run_tag, PointValue(true), PointQuality::good, "08:00:00", "c"});
    f->values.emplace(*e.output_tag, LiveValue{*e.output_tag, PointValue(1000.0),
                                               PointQuality::good, "08:00:00", "c"});
    f->config.equipments.push_back(std::move(e));
  }
  for (const auto& e : f->config.equipments) {
    f->run.push_back(&f->values.at(*e.run_tag));
    f->out.push_back(&f->values.at(*e.output_tag));
  }
  // Started group by group, so the 10-second refreshes spread over the ticks.
  for (int g = 1; g <= kGroups; ++g) {
    for (int i = 0; i < kEquipments; ++i) f->config.equipments[i].enabled = i % kGroups < g;
    if (!f->engine->record_tick(f->config, {}, {}, f->values, f->now)) return nullptr;
    f->now += kTickMs;
  }
  return f;
}

// Moves the live values to the next tick of the changing load.
void change(Fixture& f) {
  ++f.ticks;
  for (int i = 0; i < kEquipments; ++i) {
    if ((i + f.ticks) % 10 == 0) f.run[i]->value = PointValue(!f.run[i]->value->as_bool());
    f.out[i]->value = PointValue(f.out[i]->value->as_number() + 1);
  }
}

bool tick(Fixture& f) {
  const bool ok = f.engine->record_tick(f.config, {}, {}, f.values, f.now).has_value();
  f.now += kTickMs;
  return ok;
}

struct StatementMix {
  double updates = 0;
  double inserts = 0;
  double upserts = 0;
};

int count_statement(unsigned, void* ctx, void*, void* sql) {
  auto* mix = static_cast<StatementMix*>(ctx);
  const std::string_view text = static_cast<const char*>(sql);
  if (text.starts_with("UPDATE equipment_state_segments")) mix->updates += 1;
  if (text.starts_with("INSERT INTO equipment_state_segments")) mix->inserts += 1;
  if (text.starts_with("INSERT INTO equipment_shift_counters")) mix->upserts += 1;
  return 0;
}

// The statements per tick over `ticks` ticks of the load.
StatementMix traced_mix(Fixture& f, bool changing, int ticks) {
  StatementMix mix;
  sqlite3_trace_v2(f.engine->connection().raw(), SQLITE_TRACE_STMT, &count_statement, &mix);
  for (int i = 0; i < ticks; ++i) {
    if (changing) change(f);
    (void)tick(f);
  }
  sqlite3_trace_v2(f.engine->connection().raw(), 0, nullptr, nullptr);
  mix.updates /= ticks;
  mix.inserts /= ticks;
  mix.upserts /= ticks;
  return mix;
}

void step(sqlite3_stmt* s) {
  (void)sqlite3_step(s);
  sqlite3_reset(s);
}

// The mix stepped raw in one transaction.
class Reference {
 public:
  explicit Reference(sqlite3* db) : db_(db) {
    sqlite3_prepare_v2(db_,
                       "UPDATE equipment_state_segments SET end_ms = ?1, duration_sec = ?2 "
                       "WHERE id = ?3",
                       -1, &update_, nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO equipment_state_segments (equipment_id, screen_id, unit_id, "
                       "device_name, status, start_ms, end_ms, duration_sec, shift_date, "
                       "shift_id, shift_name) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                       "?11)",
                       -1, &insert_, nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO equipment_shift_counters (shift_date, shift_id, equipment_id, "
                       "actual_output, reject_output, alarm_count) VALUES (?1, ?2, ?3, ?4, ?5, "
                       "?6) ON CONFLICT (shift_date, shift_id, equipment_id) DO UPDATE SET "
                       "actual_output = actual_output + excluded.actual_output, "
                       "reject_output = reject_output + excluded.reject_output, "
                       "alarm_count = alarm_count + excluded.alarm_count",
                       -1, &upsert_, nullptr);
    for (int i = 0; i < kEquipments; ++i) keys_.push_back(fmt::format("ref{:03}", i));
  }
  ~Reference() {
    sqlite3_finalize(update_);
    sqlite3_finalize(insert_);
    sqlite3_finalize(upsert_);
  }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  void run(const StatementMix& mix, std::int64_t now) {
    sqlite3_exec(db_, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    const std::int64_t last = sqlite3_last_insert_rowid(db_);
    for (int i = 0; i < static_cast<int>(mix.updates + 0.5); ++i) {
      sqlite3_bind_int64(update_, 1, now);
      sqlite3_bind_int64(update_, 2, 10);
      sqlite3_bind_int64(update_, 3, last > i ? last - i : 1);
      step(update_);
    }
    for (int i = 0; i < static_cast<int>(mix.inserts + 0.5); ++i) {
      const std::string& key = keys_[static_cast<std::size_t>(i % kEquipments)];
      sqlite3_bind_text(insert_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert_, 2, "ref", 3, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 3, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert_, 4, "参照", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 5, "run", 3, SQLITE_STATIC);
      sqlite3_bind_int64(insert_, 6, now);
      sqlite3_bind_int64(insert_, 7, now);
      sqlite3_bind_int64(insert_, 8, 0);
      sqlite3_bind_text(insert_, 9, "2024-03-11", 10, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 10, "day", 3, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 11, "白班", -1, SQLITE_STATIC);
      step(insert_);
    }
    for (int i = 0; i < static_cast<int>(mix.upserts + 0.5); ++i) {
      const std::string& key = keys_[static_cast<std::size_t>(i % kEquipments)];
      sqlite3_bind_text(upsert_, 1, "2024-03-11", 10, SQLITE_STATIC);
      sqlite3_bind_text(upsert_, 2, "day", 3, SQLITE_STATIC);
      sqlite3_bind_text(upsert_, 3, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      sqlite3_bind_double(upsert_, 4, 1.0);
      sqlite3_bind_double(upsert_, 5, 0.0);
      sqlite3_bind_int64(upsert_, 6, 0);
      step(upsert_);
    }
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  std::vector<std::string> keys_;
};

double elapsed_ns(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

void run_load(benchmark::State& state, bool changing) {
  set_zone();
  auto f = make_fixture(state.range(0) != 0);
  if (!f) {
    state.SkipWithError("fixture failed");
    return;
  }
  const StatementMix mix = traced_mix(*f, changing, 2 * kGroups);

  Reference reference(f->engine->connection().raw());
  double reference_ns = 0;
  for (int i = 0; i < kReferenceRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    reference.run(mix, f->now);
    reference_ns += elapsed_ns(t0);
  }
  reference_ns /= kReferenceRuns;

  double tick_ns = 0;
  std::uint64_t allocs = 0;
  std::int64_t ticks = 0;
  for (auto _ : state) {
    if (changing) change(*f);
    const std::uint64_t a0 = halvane_bench::allocation_count();
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = tick(*f);
    const double ns = elapsed_ns(t0);
    allocs += halvane_bench::allocation_count() - a0;
    if (!ok) {
      state.SkipWithError("tick failed");
      return;
    }
    state.SetIterationTime(ns / 1e9);
    tick_ns += ns;
    ++ticks;
  }
  if (ticks == 0) return;
  tick_ns /= static_cast<double>(ticks);
  state.counters["reference_us"] = reference_ns / 1000.0;
  state.counters["ratio"] = tick_ns / reference_ns;
  state.counters["allocs_per_tick"] = static_cast<double>(allocs) / static_cast<double>(ticks);
  state.counters["updates"] = mix.updates;
  state.counters["inserts"] = mix.inserts;
  state.counters["upserts"] = mix.upserts;
}

void BM_OeeTickSteady500(benchmark::State& state) { run_load(state, false); }
BENCHMARK(BM_OeeTickSteady500)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_OeeTickChanging500(benchmark::State& state) { run_load(state, true); }
BENCHMARK(BM_OeeTickChanging500)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
