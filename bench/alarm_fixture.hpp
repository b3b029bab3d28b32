#pragma once
// Shared by the alarm benchmarks: a rule set with its live values, an engine
// over a fresh WAL file, and the raw SQLite side of the ratios (the store's
// own SQL stepped through one prepared statement, nothing built around it).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "alarm/engine/stored_alarm_engine.hpp"
#include "alarm/store/alarm_db.hpp"
#include "core/record/words.hpp"
#include "support/bench_data_dir.hpp"

namespace alarm_bench {

namespace ae = quarn_alarm::engine;
namespace as = quarn_alarm::store;
using quarn_core::alarm::AlarmRule;
using quarn_core::tag_table::LiveValue;
using quarn_core::tag_table::LiveValues;
using quarn_core::tag_table::TagDef;

constexpr std::int64_t kT0 = 1'767'225'600'000;  // 2026-01-01 08:00:00 at +8 h

template <class T>
T must(quarn_core::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().joined());
  return std::move(*r);
}
inline void must(const quarn_core::Status& s) {
  if (!s) throw std::runtime_error(s.error().joined());
}

// `n` high rules, threshold 80, each on its own tag and capturing its
// neighbour's, tied to a device; the tags and a value for each.
struct RuleSet {
  std::vector<AlarmRule> rules;
  std::vector<TagDef> tags;
  LiveValues latest;

  RuleSet(std::size_t n, double value) {
    for (std::size_t i = 0; i < n; ++i) {
      TagDef t;
      t.name = fmt::format("Line{}.TT{:05}", i % 8, i);
      t.desc = fmt::format("{} 号出口温度", i);
      t.unit = "℃";
      tags.push_back(t);
      latest[t.name] =
          LiveValue{t.name, value, quarn_core::screen::PointQuality::good, "08:00:00", "bench"};
    }
    for (std::size_t i = 0; i < n; ++i) {
      AlarmRule r;
      r.id = fmt::format("alm_tt{:05}_hi", i);
      r.name = fmt::format("{} 偏高", tags[i].desc);
      r.tag = tags[i].name;
      r.threshold = 80.0;
      r.deadband = 1.0;
      r.severity = quarn_core::alarm::AlarmSeverity::high;
      r.device_screen_id = fmt::format("s{}", i % 50);
      r.device_unit_id = fmt::format("u{}", i % 20);
      r.device_name = fmt::format("{} 号泵", i % 20);
      r.snapshot_tags = {tags[i].name, tags[(i + 1) % n].name};
      rules.push_back(std::move(r));
    }
  }
};

// A file of its own below the program's data folder, removed with its WAL.
class DbFile {
 public:
  explicit DbFile(std::string name) : path_(folder().path() / std::move(name)) {}
  ~DbFile() { remove(); }
  DbFile(const DbFile&) = delete;
  DbFile& operator=(const DbFile&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  void remove() const {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(path_.string() + suffix, ec);
  }

 private:
  static halvane_bench::DataDir& folder() {
    static halvane_bench::DataDir dir;
    return dir;
  }
  std::filesystem::path path_;
};

inline std::unique_ptr<ae::StoredAlarmEngine> open_engine(const std::filesystem::path& path,
                                                          const quarn_core::Clock& clock) {
  return must(ae::StoredAlarmEngine::create(must(as::AlarmDb::open(path)), clock));
}

// A raw connection in the store's own mode: WAL, synchronous NORMAL.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      throw std::runtime_error("open failed");
    exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
  }
  ~RawDb() {
    for (sqlite3_stmt* s : stmts_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : "exec failed";
      sqlite3_free(message);
      throw std::runtime_error(text);
    }
  }
  sqlite3_stmt* prepare(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    stmts_.push_back(s);
    return s;
  }
  [[nodiscard]] sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> stmts_;
};

// An active row with every value bound as the store binds it, the snapshot
// text made in advance.
struct UpsertRow {
  ae::ActiveAlarm alarm;
  std::string snapshot;
};

inline std::vector<UpsertRow> upsert_rows(const std::vector<ae::ActiveAlarm>& alarms) {
  std::vector<UpsertRow> out;
  out.reserve(alarms.size());
  for (const auto& a : alarms) out.push_back({a, as::snapshot_to_json(a.snapshot)});
  return out;
}

inline void bind_text(sqlite3_stmt* s, int i, std::string_view v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}
inline void bind_opt_text(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
  if (v)
    bind_text(s, i, *v);
  else
    sqlite3_bind_null(s, i);
}

// One autocommitted statement per row, as the engine writes them.
inline void raw_upserts(sqlite3_stmt* s, const std::vector<UpsertRow>& rows) {
  using quarn_core::record::word_of;
  for (const UpsertRow& row : rows) {
    const ae::ActiveAlarm& a = row.alarm;
    bind_text(s, 1, a.rule_id);
    bind_text(s, 2, a.id);
    bind_text(s, 3, a.rule_name);
    bind_text(s, 4, a.tag);
    bind_opt_text(s, 5, a.device_unit_id);
    bind_text(s, 6, a.device_name);
    bind_text(s, 7, a.group);
    bind_text(s, 8, word_of(a.severity));
    bind_text(s, 9, word_of(a.condition));
    bind_text(s, 10, a.message);
    sqlite3_bind_double(s, 11, a.trigger_value);
    sqlite3_bind_double(s, 12, a.current_value);
    sqlite3_bind_double(s, 13, a.limit_value);
    bind_text(s, 14, a.unit);
    bind_text(s, 15, a.triggered_at);
    sqlite3_bind_int64(s, 16, a.triggered_at_ms);
    sqlite3_bind_int64(s, 17, a.acknowledged ? 1 : 0);
    bind_text(s, 18, a.ack_by);
    bind_text(s, 19, a.ack_at);
    bind_text(s, 20, a.ack_note);
    bind_text(s, 21, row.snapshot);
    sqlite3_bind_int64(s, 22, a.notify_due ? 1 : 0);
    bind_text(s, 23, a.notified_at);
    bind_opt_text(s, 24, a.device_screen_id);
    if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error("raw upsert failed");
    sqlite3_reset(s);
  }
}

// Best and reference times of one benchmark as counters.
inline void report_ratio(benchmark::State& state, double best_ns, double reference_ns) {
  state.counters["best_ms"] = best_ns / 1e6;
  state.counters["reference_ms"] = reference_ns / 1e6;
  state.counters["ratio"] = best_ns / reference_ns;
}

}  // namespace alarm_bench
