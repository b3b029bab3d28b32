/*
 * Builds a database file in two ways: closed history goes in as raw SQL inserts over the engine's
 * own connection, then one live tick goes through the engine itself. Both steps use the same
 * machine configuration, which is handed back with the engine so that queries can use it too.
 * Failures are reported as text in the result, so a caller checks that before using the engine.
 * Building changes the time zone of the whole process, so it belongs before other threads start.
 */
#pragma once
// The equipment-statistics database of the OEE benchmarks: 180 days of 100
// machines on 10 screens (line0..line9), 24 one-hour segments per machine and
// day (12 per shift), one counter row per machine and shift, and an open
// segment per machine from a tick 30 s before kNow. Dates are those of
// Asia/Shanghai, which the builder sets as the process's zone.

#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "core/oee/config.hpp"
#include "history/oee_store/stored_oee_engine.hpp"
#include "support/smoke.hpp"

namespace halvane_bench::oee_db {

// Not constexpr, because the choice depends on an environment variable read at run time.
inline const int kDays = halvane_bench::sized(180, 7);  // a week in the smoke run
inline constexpr int kEquipments = 100;
inline constexpr int kEquipmentsPerScreen = 10;
inline constexpr int kSegmentsPerShift = 12;
inline constexpr std::int64_t kHourMs = 3'600'000;
// 2024-03-11 15:00 in Shanghai, the last day of the data.
inline constexpr std::int64_t kNow = 1'710'140'400'000;
// 2024-03-11 08:00 in Shanghai.
inline constexpr std::int64_t kLastDayStart = 1'710'115'200'000;
inline constexpr std::string_view kLastDate = "2024-03-11";

// SQLITE_TRANSIENT makes SQLite copy the bytes at once, so `t` may be a temporary that is gone
// before the step.
inline void bind_text(sqlite3_stmt* s, int i, std::string_view t) {
  sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
}

// Counts back in calendar days, so month ends and leap days come out right: 0 gives 2024-03-11, 11
// gives 2024-02-29.
inline std::string day_text(int days_before) {
  const std::chrono::sys_days last = std::chrono::sys_days(std::chrono::year_month_day(
      std::chrono::year(2024), std::chrono::month(3), std::chrono::day(11)));
  return quarn_core::date_text(std::chrono::year_month_day(last - std::chrono::days(days_before)));
}

struct Database {
  // Null when the file could not be opened; still set when seeding or the tick failed.
  std::unique_ptr<quarn_history::oee_store::StoredOeeEngine> engine;
  quarn_core::oee::OeeProjectConfig config;  // the default shifts and the 100 machines
  std::string error;                         // empty when the database is complete
};

namespace detail {

// Twelve entries, as many as a shift has segments, so each shift passes through the whole table
// once, wherever it starts, and gets six hours of "run".
constexpr std::string_view kStatuses[] = {"run", "run",        "run", "stop",  "alarm", "standby",
                                          "run", "changeover", "run", "maint", "run",   "offline"};

inline bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

inline bool seed(sqlite3* db, const quarn_core::oee::OeeProjectConfig& config) {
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
  // One transaction for all rows: the full size is 432,000 segments and 36,000 counters, far too
  // many to commit one by one. From here `ok` stays false after the first failure, which skips the
  // remaining steps and the COMMIT.
  bool ok = seg && count && exec(db, "BEGIN");
  for (int d = kDays - 1; ok && d >= 0; --d) {
    const std::string date = day_text(d);
    // A fixed 24 hours per day works because Shanghai has no clock changes in this period; each
    // day starts at 08:00.
    const std::int64_t day_start = kLastDayStart - d * 24 * kHourMs;
    for (const auto& e : config.equipments) {
      const std::string key = e.canonical_key();
      for (int h = 0; h < 2 * kSegmentsPerShift; ++h) {
        const bool night = h >= kSegmentsPerShift;
        // Hour 12 starts the night shift at 20:00. Hour 16 starts at midnight of the next calendar
        // day but keeps the `date` on which its shift began.
        const std::int64_t start = day_start + h * kHourMs;
        bind_text(seg, 1, key);
        bind_text(seg, 2, e.screen_id);
        bind_text(seg, 3, e.unit_id);
        bind_text(seg, 4, e.device_name);
        // Adding `d` shifts the pattern by one hour per day, so the same hour differs between
        // neighbouring days.
        bind_text(seg, 5, kStatuses[static_cast<std::size_t>(h + d) % std::size(kStatuses)]);
        sqlite3_bind_int64(seg, 6, start);
        sqlite3_bind_int64(seg, 7, start + kHourMs);
        sqlite3_bind_int64(seg, 8, 3600);
        bind_text(seg, 9, date);
        bind_text(seg, 10, night ? "night" : "day");
        bind_text(seg, 11, night ? "夜班" : "白班");
        ok = ok && sqlite3_step(seg) == SQLITE_DONE;
        // A stepped statement must be reset before it can be bound and run again.
        sqlite3_reset(seg);
      }
      for (const char* shift : {"day", "night"}) {
        bind_text(count, 1, date);
        bind_text(count, 2, shift);
        bind_text(count, 3, key);
        // Varies by day, from 3000 on the last day to 3179 on the earliest of 180.
        sqlite3_bind_double(count, 4, 3000.0 + d);
        sqlite3_bind_double(count, 5, 30.0);
        sqlite3_bind_int64(count, 6, 2);
        ok = ok && sqlite3_step(count) == SQLITE_DONE;
        sqlite3_reset(count);
      }
    }
  }
  ok = ok && exec(db, "COMMIT");
  // Finalizing a null statement does nothing, so this also holds when a prepare failed.
  sqlite3_finalize(seg);
  sqlite3_finalize(count);
  return ok;
}

}  // namespace detail

// The database at `file`, created there; `error` tells what failed.
inline Database build(const std::filesystem::path& file) {
  namespace ts = quarn_core::tag_table;
  using quarn_core::screen::PointQuality;
  using quarn_core::screen::PointValue;
  // Set before the engine opens; tzset makes the C library take up the new zone.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  Database out;
  auto opened = quarn_history::oee_store::StoredOeeEngine::open(file);
  if (!opened) {
    out.error = opened.error().joined();
    return out;
  }
  out.engine = std::move(*opened);
  ts::LiveValues values;
  for (int i = 0; i < kEquipments; ++i) {
    quarn_core::oee::EquipmentOeeConfig e;
    // Integer division groups the machines by tens: machine 37 goes to line3.
    e.screen_id = fmt::format("line{}", i / kEquipmentsPerScreen);
    e.unit_id = fmt::format("machine{:03}", i);
    e.id = e.canonical_key();
    e.device_name = fmt::format("{}号机", i);
    e.run_tag = fmt::format("M{:03}.Run", i);
    e.output_tag = fmt::format("M{:03}.Count", i);
    // Only the run tag gets a live value, here true. This must come before `e` is moved into the
    // config below.
    values.emplace(*e.run_tag,
                   ts::LiveValue{*e.run_tag, PointValue(true), PointQuality::good, "15:00:00", "c"});
    out.config.equipments.push_back(std::move(e));
  }
  if (!detail::seed(out.engine->connection().raw(), out.config))
    out.error = "seeding failed";
  else if (!out.engine->record_tick(out.config, {}, {}, values, kNow - 30'000))
    out.error = "the tick failed";
  return out;
}

}  // namespace halvane_bench::oee_db
