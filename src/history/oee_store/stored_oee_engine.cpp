/*
 * Opens the statistics database and keeps its size bounded. Both ways of opening, by path or in
 * memory, end in init_schema, which prepares the connection and moves it into the engine, so an
 * engine exists only once its tables do. While serving, the tick recording calls run_retention
 * inside its own transaction to drop old shift dates. Failures to open are returned, whereas
 * failures to purge are only passed to the warning sink.
 */
#include "history/oee_store/stored_oee_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/saturating.hpp"
#include "core/text/utf8.hpp"

namespace quarn_history::oee_store {

namespace fs = std::filesystem;
using quarn_core::Error;
using quarn_core::Result;
using quarn_core::sqlite::Connection;
using quarn_core::sqlite::OpenFlags;

namespace {

constexpr int kBusyTimeoutMs = 5000;
// Retention runs when more than this has passed since the last run.
constexpr std::int64_t kRetentionQuietMs = 3'599'999;

// With no_mutex SQLite does not serialize calls on the connection, so the owner's lock must keep
// them apart.
constexpr OpenFlags kOpenFlags =
    OpenFlags::read_write | OpenFlags::create | OpenFlags::uri | OpenFlags::no_mutex;

// Runs on every open, so each statement has to accept a database that already has the tables. The
// counters' primary key is also the conflict target of the adding upsert and must keep the same
// columns. In WAL mode with synchronous NORMAL, a power cut may lose the latest commits but does
// not corrupt the file.
constexpr std::string_view kSchema =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "CREATE TABLE IF NOT EXISTS equipment_state_segments (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  equipment_id TEXT NOT NULL,\n"
    "  screen_id TEXT NOT NULL,\n"
    "  unit_id TEXT NOT NULL,\n"
    "  device_name TEXT NOT NULL,\n"
    "  status TEXT NOT NULL,\n"
    "  start_ms INTEGER NOT NULL,\n"
    "  end_ms INTEGER NOT NULL,\n"
    "  duration_sec INTEGER NOT NULL,\n"
    "  shift_date TEXT NOT NULL,\n"
    "  shift_id TEXT NOT NULL,\n"
    "  shift_name TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_seg_date_shift\n"
    "  ON equipment_state_segments(shift_date, shift_id, equipment_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_seg_end ON equipment_state_segments(end_ms DESC);\n"
    "CREATE TABLE IF NOT EXISTS equipment_shift_counters (\n"
    "  shift_date TEXT NOT NULL,\n"
    "  shift_id TEXT NOT NULL,\n"
    "  equipment_id TEXT NOT NULL,\n"
    "  actual_output REAL NOT NULL DEFAULT 0,\n"
    "  reject_output REAL NOT NULL DEFAULT 0,\n"
    "  alarm_count INTEGER NOT NULL DEFAULT 0,\n"
    "  PRIMARY KEY (shift_date, shift_id, equipment_id)\n"
    ");\n";

// Dates are text in year-month-day order with fixed width, so comparing them as strings compares
// them as dates. The cutoff day itself is kept.
constexpr std::string_view kPurgeStatements[] = {
    "DELETE FROM equipment_state_segments WHERE shift_date < ?1",
    "DELETE FROM equipment_shift_counters WHERE shift_date < ?1",
};

std::string path_text(const fs::path& p) { return quarn_core::text::to_utf8_lossy(p.native()); }

std::unexpected<Error> open_failed(const fs::path& path, Error cause) {
  return std::unexpected(
      std::move(cause).context(fmt::format("打开 OEE SQLite 库失败：{}", path_text(path))));
}

}  // namespace

Result<std::unique_ptr<StoredOeeEngine>> init_schema(Connection db, EngineDeps deps) {
  // Set before the schema runs, so that its statements already wait for a lock held by another
  // connection instead of failing at once.
  if (auto set = db.busy_timeout(kBusyTimeoutMs); !set) return std::unexpected(set.error());
  if (auto made = db.execute_batch(kSchema); !made)
    return std::unexpected(std::move(made.error()).context("初始化 OEE 数据表失败"));
  return std::unique_ptr<StoredOeeEngine>(new StoredOeeEngine(std::move(db), std::move(deps)));
}

StoredOeeEngine::StoredOeeEngine(Connection db, EngineDeps deps)
    : db_(std::move(db)),
      clock_(deps.clock ? *deps.clock : quarn_core::system_clock()),
      warn_(std::move(deps.warn)) {}

Result<std::unique_ptr<StoredOeeEngine>> StoredOeeEngine::open(const fs::path& path,
                                                               EngineDeps deps) {
  // Refused before any folder is made: the system would stop reading the
  // name at the NUL and create a different one.
  if (path.native().find('\0') != std::string::npos)
    return open_failed(path, Error("path holds a NUL byte"));
  // A bare file name has no parent and needs no folder. A folder that already exists is no error.
  if (const fs::path dir = path.parent_path(); !dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      return std::unexpected(
          Error(ec.message()).context(fmt::format("创建 OEE 数据库目录失败：{}", path_text(dir))));
  }
  auto db = Connection::open(path, kOpenFlags);
  if (!db) return open_failed(path, std::move(db.error()));
  return init_schema(std::move(*db), std::move(deps));
}

Result<std::unique_ptr<StoredOeeEngine>> StoredOeeEngine::in_memory(EngineDeps deps) {
  auto db = Connection::open(":memory:", kOpenFlags);
  if (!db) return std::unexpected(std::move(db.error()).context("创建内存 OEE 库失败"));
  return init_schema(std::move(*db), std::move(deps));
}

// Deletes shift dates older than the retention window, at most about once an hour. It never fails
// the tick that calls it.
void StoredOeeEngine::run_retention(std::uint32_t retention_days, std::int64_t now_ms) {
  // A gap of exactly 3,600,000 ms is the first that runs. A clock that went back gives a negative
  // gap, so nothing is purged until it has caught up.
  if (quarn_core::saturating_sub(now_ms, last_purge_ms_) <= kRetentionQuietMs) return;
  const std::uint32_t keep = std::clamp(retention_days, quarn_core::oee::kMinRetentionDays,
                                        quarn_core::oee::kMaxRetentionDays);
  // Counts whole local days: with 30 days kept on 31 March, the cutoff is 1 March, so rows of 1
  // March stay and those of the last day of February go.
  const std::chrono::sys_days today{quarn_core::local_date_of_ms(now_ms, clock_)};
  const std::string cutoff =
      quarn_core::date_text(std::chrono::year_month_day(today - std::chrono::days(keep)));
  for (const std::string_view sql : kPurgeStatements) {
    if (auto deleted = db_.execute(sql, cutoff); !deleted)
      warn(fmt::format("设备统计过期数据清理失败：{}", deleted.error().joined()));
  }
  // Moved on even after a failed deletion, so a lasting error warns once an hour and not on every
  // tick.
  last_purge_ms_ = now_ms;
}

void StoredOeeEngine::warn(std::string_view message) const {
  if (warn_) warn_(kOeeLogTarget, message);
}

// Hands the engine out as its interface, so callers depend on OeeEngine alone.
Result<std::unique_ptr<OeeEngine>> open_stored(const fs::path& path, EngineDeps deps) {
  auto engine = StoredOeeEngine::open(path, std::move(deps));
  if (!engine) return std::unexpected(std::move(engine.error()));
  return std::unique_ptr<OeeEngine>(std::move(*engine));
}

Result<std::unique_ptr<OeeEngine>> open_stored_in_memory(EngineDeps deps) {
  auto engine = StoredOeeEngine::in_memory(std::move(deps));
  if (!engine) return std::unexpected(std::move(engine.error()));
  return std::unique_ptr<OeeEngine>(std::move(*engine));
}

}  // namespace quarn_history::oee_store
