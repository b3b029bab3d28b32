// The equipment-statistics dashboard on a database file of 180 days: 100
// machines on 10 screens, 24 one-hour segments per machine and day (12 per
// shift), one counter row per machine and shift, and an open segment per
// machine from a tick 30 s before the query. The query holds the engine's
// lock, which blocks the collection tick, so it should stay in the tens of
// milliseconds.
//
// Argument 0 is the whole day, 1 the day shift. The reference, measured in
// the same run on the same file, steps the dashboard's 17 statements (two
// grouped sums for each of 8 days, one recent-segment list of 80 rows) raw
// through prepared statements, reading every column without building
// records; the dashboard sums the queried date once for both the overview
// and the last trend day, so it steps 15 of them. `ratio` is the fastest
// dashboard over the fastest reference. The set-up checks that the grouped
// sums of segments are served by idx_seg_date_shift.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "history/oee_store/stored_oee_engine.hpp"
#include "support/bench_data_dir.hpp"
#include "support/fastest.hpp"

namespace {

using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using quarn_core::tag_table::LiveValue;
using quarn_core::tag_table::LiveValues;
using quarn_history::oee_store::StoredOeeEngine;

constexpr int kDays = 180;
constexpr int kEquipments = 100;
constexpr int kSegmentsPerShift = 12;
constexpr std::int64_t kHourMs = 3'600'000;
// 2024-03-11 15:00 in Shanghai, the last day of the data.
constexpr std::int64_t kNow = 1'710'140'400'000;
// 2024-03-11 08:00 in Shanghai.
constexpr std::int64_t kLastDayStart = 1'710'115'200'000;
constexpr int kReferenceRuns = 20;
constexpr std::string_view kStatuses[] = {"run", "run",        "run", "stop",  "alarm", "standby",
                                          "run", "changeover", "run", "maint", "run",   "offline"};

constexpr const char* kDurations[] = {
    "SELECT equipment_id, status, COALESCE(SUM(duration_sec), 0) "
    "FROM equipment_state_segments WHERE shift_date = ?1 GROUP BY equipment_id, status",
    "SELECT equipment_id, status, COALESCE(SUM(duration_sec), 0) "
    "FROM equipment_state_segments WHERE shift_date = ?1 AND shift_id = ?2 "
    "GROUP BY equipment_id, status"};
constexpr const char* kCounts[] = {
    "SELECT equipment_id, COALESCE(SUM(actual_output), 0), COALESCE(SUM(reject_output), 0), "
    "COALESCE(SUM(alarm_count), 0) FROM equipment_shift_counters WHERE shift_date = ?1 "
    "GROUP BY equipment_id",
    "SELECT equipment_id, COALESCE(SUM(actual_output), 0), COALESCE(SUM(reject_output), 0), "
    "COALESCE(SUM(alarm_count), 0) FROM equipment_shift_counters WHERE shift_date = ?1 "
    "AND shift_id = ?2 GROUP BY equipment_id"};
constexpr const char* kRecent[] = {
    "SELECT id, equipment_id, screen_id, unit_id, device_name, status, start_ms, end_ms, "
    "duration_sec, shift_date, shift_id, shift_name FROM equipment_state_segments "
    "WHERE shift_date = ?1 ORDER BY start_ms DESC LIMIT ?2",
    "SELECT id, equipment_id, screen_id, unit_id, device_name, status, start_ms, end_ms, "
    "duration_sec, shift_date, shift_id, shift_name FROM equipment_state_segments "
    "WHERE shift_date = ?1 AND shift_id = ?2 ORDER BY start_ms DESC LIMIT ?3"};

std::string day_text(int days_before) {
  const std::chrono::sys_days last = std::chrono::sys_days(std::chrono::year_month_day(
      std::chrono::year(2024), std::chrono::month(3), std::chrono::day(11)));
  return quarn_core::date_text(std::chrono::year_month_day(last - std::chrono::days(days_before)));
}

struct Fixture {
  halvane_bench::DataDir dir;
  std::unique_ptr<StoredOeeEngine> engine;
  quarn_core::oee::OeeProjectConfig config;
  std::string error;
};

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void bind_text(sqlite3_stmt* s, int i, std::string_view t) {
  sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
}

bool seed(Fixture& f) {
  sqlite3* db = f.engine->connection().raw();
  sqlite3_stmt* seg = nullptr;
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO equipment_state_segments (equipment_id, screen_id, unit_id, "
                     "device_name, status, start_ms, end_ms, duration_sec, shift_date, shift_id, "
                     "shift_name) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                     -1, &seg, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO equipment_shift_counters (shift_date, shift_id, equipment_id, "
                     "actual_output, reject_output, alarm_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                     -1, &count, nullptr);
  bool ok = seg && count && exec(db, "BEGIN");
  for (int d = kDays - 1; ok && d >= 0; --d) {
    const std::string date = day_text(d);
    const std::int64_t day_start = kLastDayStart - d * 24 * kHourMs;
    for (const auto& e : f.config.equipments) {
      const std::string key = e.canonical_key();
      for (int h = 0; h < 2 * kSegmentsPerShift; ++h) {
        const bool night = h >= kSegmentsPerShift;
        const std::int64_t start = day_start + h * kHourMs;
        bind_text(seg, 1, key);
        bind_text(seg, 2, e.screen_id);
        bind_text(seg, 3, e.unit_id);
        bind_text(seg, 4, e.device_name);
        bind_text(seg, 5, kStatuses[static_cast<std::size_t>(h + d) % std::size(kStatuses)]);
        sqlite3_bind_int64(seg, 6, start);
        sqlite3_bind_int64(seg, 7, start + kHourMs);
        sqlite3_bind_int64(seg, 8, 3600);
        bind_text(seg, 9, date);
        bind_text(seg, 10, night ? "night" : "day");
        bind_text(seg, 11, night ? "夜班" : "白班");
        ok = ok && sqlite3_step(seg) == SQLITE_DONE;
        sqlite3_reset(seg);
      }
      for (const char* shift : {"day", "night"}) {
        bind_text(count, 1, date);
        bind_text(count, 2, shift);
        bind_text(count, 3, key);
        sqlite3_bind_double(count, 4, 3000.0 + d);
        sqlite3_bind_double(count, 5, 30.0);
        sqlite3_bind_int64(count, 6, 2);
        ok = ok && sqlite3_step(count) == SQLITE_DONE;
        sqlite3_reset(count);
      }
    }
  }
  ok = ok && exec(db, "COMMIT");
  sqlite3_finalize(seg);
  sqlite3_finalize(count);
  return ok;
}

// Whether SQLite plans the grouped segment sums through the date index.
bool sums_use_index(sqlite3* db) {
  for (const char* sql : kDurations) {
    sqlite3_stmt* plan = nullptr;
    const std::string explain = std::string("EXPLAIN QUERY PLAN ") + sql;
    if (sqlite3_prepare_v2(db, explain.c_str(), -1, &plan, nullptr) != SQLITE_OK) return false;
    bool found = false;
    while (sqlite3_step(plan) == SQLITE_ROW) {
      const auto* detail = reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
      if (detail && std::string_view(detail).find("idx_seg_date_shift") != std::string_view::npos)
        found = true;
    }
    sqlite3_finalize(plan);
    if (!found) return false;
  }
  return true;
}

Fixture& fixture() {
  static std::unique_ptr<Fixture> f = [] {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    auto out = std::make_unique<Fixture>();
    auto opened = StoredOeeEngine::open(out->dir.path() / "oee.sqlite");
    if (!opened) {
      out->error = opened.error().joined();
      return out;
    }
    out->engine = std::move(*opened);
    LiveValues values;
    for (int i = 0; i < kEquipments; ++i) {
      quarn_core::oee::EquipmentOeeConfig e;
      e.screen_id = fmt::format("line{}", i / 10);
      e.unit_id = fmt::format("machine{:03}", i);
      e.id = e.canonical_key();
      e.device_name = fmt::format("{}号机", i);
      e.run_tag = fmt::format("M{:03}.Run", i);
      e.output_tag = fmt::format("M{:03}.Count", i);
      values.emplace(*e.run_tag,
                     LiveValue{*e.run_tag, PointValue(true), PointQuality::good, "15:00:00", "c"});
      out->config.equipments.push_back(std::move(e));
    }
    if (!seed(*out)) {
      out->error = "seeding failed";
    } else if (!sums_use_index(out->engine->connection().raw())) {
      out->error = "the grouped sums do not use idx_seg_date_shift";
    } else if (!out->engine->record_tick(out->config, {}, {}, values, kNow - 30'000)) {
      out->error = "the tick failed";
    }
    return out;
  }();
  return *f;
}

// The dashboard's statements stepped raw, every column read into a sink.
class Reference {
 public:
  Reference(sqlite3* db, bool one_shift) : one_shift_(one_shift) {
    const int v = one_shift ? 1 : 0;
    sqlite3_prepare_v2(db, kDurations[v], -1, &durations_, nullptr);
    sqlite3_prepare_v2(db, kCounts[v], -1, &counts_, nullptr);
    sqlite3_prepare_v2(db, kRecent[v], -1, &recent_, nullptr);
    for (int k = 7; k >= 0; --k) days_.push_back(day_text(k == 7 ? 0 : k));
  }
  ~Reference() {
    sqlite3_finalize(durations_);
    sqlite3_finalize(counts_);
    sqlite3_finalize(recent_);
  }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  [[nodiscard]] bool ready() const { return durations_ && counts_ && recent_; }

  std::int64_t run() {
    std::int64_t sink = 0;
    for (const std::string& day : days_) {
      sink += read_all(durations_, day, std::nullopt);
      sink += read_all(counts_, day, std::nullopt);
    }
    sink += read_all(recent_, days_.back(), 80);
    return sink;
  }

 private:
  std::int64_t read_all(sqlite3_stmt* s, const std::string& day, std::optional<int> limit) {
    int next = 1;
    bind_text(s, next++, day);
    if (one_shift_) bind_text(s, next++, "day");
    if (limit) sqlite3_bind_int64(s, next, *limit);
    std::int64_t sink = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      const int n = sqlite3_column_count(s);
      for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(s, c)) {
          case SQLITE_INTEGER:
            sink += sqlite3_column_int64(s, c);
            break;
          case SQLITE_FLOAT:
            sink += static_cast<std::int64_t>(sqlite3_column_double(s, c));
            break;
          default:
            sink += sqlite3_column_bytes(s, c);
            break;
        }
      }
    }
    sqlite3_reset(s);
    return sink;
  }

  bool one_shift_;
  sqlite3_stmt* durations_ = nullptr;
  sqlite3_stmt* counts_ = nullptr;
  sqlite3_stmt* recent_ = nullptr;
  std::vector<std::string> days_;  // the queried date, the 7 trend days, and it again last
};

void BM_OeeDashboard(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const bool one_shift = state.range(0) != 0;
  const std::optional<std::string> shift =
      one_shift ? std::optional<std::string>("day") : std::nullopt;
  const std::optional<std::string> date = "2024-03-11";

  Reference reference(f.engine->connection().raw(), one_shift);
  if (!reference.ready()) {
    state.SkipWithError("reference statements failed");
    return;
  }
  const double reference_ns =
      halvane_bench::fastest_ns([&] { return reference.run(); }, kReferenceRuns);

  std::size_t rows = 0;
  bool ok = true;
  const double best_ns = halvane_bench::best_of_loop(state, [&] {
    auto s = f.engine->query_dashboard(f.config, date, shift, std::nullopt, kNow);
    ok = ok && s.has_value();
    if (s) rows = s->equipments.size() + s->recent_segments.size();
    return rows;
  });
  if (!ok) {
    state.SkipWithError("dashboard failed");
    return;
  }
  state.counters["best_ms"] = best_ns / 1e6;
  state.counters["reference_ms"] = reference_ns / 1e6;
  state.counters["ratio"] = best_ns / reference_ns;
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_OeeDashboard)->ArgName("one_shift")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
