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
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/bench_data_dir.hpp"
#include "support/fastest.hpp"
#include "support/oee_bench_db.hpp"
#include "support/smoke.hpp"

namespace {

namespace db = halvane_bench::oee_db;
using db::bind_text;
using db::day_text;
using db::kNow;

const int kReferenceRuns = halvane_bench::runs(20);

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

struct Fixture {
  halvane_bench::DataDir dir;
  db::Database data;
};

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
    auto out = std::make_unique<Fixture>();
    out->data = db::build(out->dir.path() / "oee.sqlite");
    if (out->data.error.empty() && !sums_use_index(out->data.engine->connection().raw()))
      out->data.error = "the grouped sums do not use idx_seg_date_shift";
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
  if (!f.data.error.empty()) {
    state.SkipWithError(f.data.error.c_str());
    return;
  }
  const bool one_shift = state.range(0) != 0;
  const std::optional<std::string> shift =
      one_shift ? std::optional<std::string>("day") : std::nullopt;
  const std::optional<std::string> date = std::string(db::kLastDate);

  Reference reference(f.data.engine->connection().raw(), one_shift);
  if (!reference.ready()) {
    state.SkipWithError("reference statements failed");
    return;
  }
  const double reference_ns =
      halvane_bench::fastest_ns([&] { return reference.run(); }, kReferenceRuns);

  std::size_t rows = 0;
  bool ok = true;
  const double best_ns = halvane_bench::best_of_loop(state, [&] {
    auto s = f.data.engine->query_dashboard(f.data.config, date, shift, std::nullopt, kNow);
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
