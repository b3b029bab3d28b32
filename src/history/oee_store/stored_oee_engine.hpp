#pragma once
// The equipment-statistics store: state segments and per-shift counters in
// one SQLite database (data/oee.sqlite, or in memory), plus the segments
// still open, kept in memory. Not safe for concurrent use: its owner holds
// one lock around every call.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/sqlite/connection.hpp"
#include "history/oee_store/oee_engine.hpp"

namespace quarn_history::oee_store {

// The open segment of one equipment; its row holds the end last written,
// the live end is `last_seen_ms`.
struct OpenSegment {
  std::string equipment_id;  // "<screen_id>/<unit_id>"
  std::string status;
  std::string shift_date;
  std::string shift_id;
  std::int64_t id = 0;  // row in equipment_state_segments
  std::int64_t start_ms = 0;
  std::int64_t last_seen_ms = 0;
  std::int64_t last_written_ms = 0;
  std::int64_t shift_end_ms = 0;  // end of the slot the segment belongs to
};

// The last accepted readings of an equipment's counters.
struct CounterReadings {
  std::optional<double> last_output;
  std::optional<double> last_reject;
};

inline constexpr std::string_view kOeeLogTarget = "quarn_history::oee_store";

class StoredOeeEngine;

// Sets the busy time-out and creates the tables and indexes when missing;
// the engine over `db`. The last step of both openers.
[[nodiscard]] quarn_core::Result<std::unique_ptr<StoredOeeEngine>> init_schema(
    quarn_core::sqlite::Connection db, EngineDeps deps = {});

class StoredOeeEngine final : public OeeEngine {
 public:
  // Creates the parent folders of `path` when it has any, then opens (or
  // creates) the database there.
  [[nodiscard]] static quarn_core::Result<std::unique_ptr<StoredOeeEngine>> open(
      const std::filesystem::path& path, EngineDeps deps = {});
  [[nodiscard]] static quarn_core::Result<std::unique_ptr<StoredOeeEngine>> in_memory(
      EngineDeps deps = {});

  // No segment is opened until ticks are recorded, so there is nothing to write yet.
  [[nodiscard]] quarn_core::Status flush_open_segments() override;

  // Deletes the statistics of shift dates older than `retention_days` (held
  // to 7..3650) before the local date of `now_ms`, at most once an hour.
  // Runs inside the caller's transaction. A failed delete is logged and the
  // hour still starts again: the tick that called it goes on.
  void run_retention(std::uint32_t retention_days, std::int64_t now_ms);

  [[nodiscard]] std::int64_t last_purge_ms() const { return last_purge_ms_; }
  [[nodiscard]] const std::unordered_map<std::string, OpenSegment>& open_segments() const {
    return open_segments_;
  }
  [[nodiscard]] const std::unordered_map<std::string, CounterReadings>& counter_readings() const {
    return counter_readings_;
  }
  // Every transaction on it begins with "BEGIN DEFERRED".
  [[nodiscard]] quarn_core::sqlite::Connection& connection() { return db_; }

 private:
  friend quarn_core::Result<std::unique_ptr<StoredOeeEngine>> init_schema(
      quarn_core::sqlite::Connection db, EngineDeps deps);
  StoredOeeEngine(quarn_core::sqlite::Connection db, EngineDeps deps);

  void warn(std::string_view message) const;

  std::unordered_map<std::string, OpenSegment> open_segments_;
  std::unordered_map<std::string, CounterReadings> counter_readings_;
  std::int64_t last_purge_ms_ = 0;
  quarn_core::sqlite::Connection db_;
  const quarn_core::Clock& clock_;
  quarn_core::WarnSink warn_;
};

}  // namespace quarn_history::oee_store
