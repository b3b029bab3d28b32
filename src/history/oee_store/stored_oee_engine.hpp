#pragma once
// The equipment-statistics store: state segments and per-shift counters in
// one SQLite database (data/oee.sqlite, or in memory), plus the segments
// still open, kept in memory. Not safe for concurrent use: its owner holds
// one lock around every call.

#include <cstdint>
#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/sqlite/connection.hpp"
#include "history/oee_store/oee_engine.hpp"
#include "history/oee_store/shift_slot.hpp"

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

  friend bool operator==(const OpenSegment&, const OpenSegment&) = default;
};

// The last accepted readings of an equipment's counters.
struct CounterReadings {
  std::optional<double> last_output;
  std::optional<double> last_reject;

  friend bool operator==(const CounterReadings&, const CounterReadings&) = default;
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

  // A failed tick rolls back and leaves the open segments, the counter
  // readings and the retention hour as they were before it; an equipment whose
  // segment statement failed then loses its open segment, so its next tick
  // starts a new one.
  [[nodiscard]] quarn_core::Status record_tick(const quarn_core::oee::OeeProjectConfig& config,
                                               const DeviceStatuses& device_statuses,
                                               const AlarmDevices& alarm_devices,
                                               const quarn_core::tag_table::LiveValues& values,
                                               std::int64_t now_ms) override;
  [[nodiscard]] quarn_core::Status record_tick_bound(const BoundEquipment& equipment,
                                                     const DeviceStatuses& device_statuses,
                                                     const AlarmDevices& alarm_devices,
                                                     quarn_core::tag_table::LiveCells cells,
                                                     std::int64_t now_ms) override;

  // Writes `last_seen_ms` as the end of every open segment whose row is
  // behind it, in one transaction. The segments count as written only once
  // it has committed.
  [[nodiscard]] quarn_core::Status flush_open_segments() override;

  // Reads the database and the open segments; changes neither.
  [[nodiscard]] quarn_core::Result<OeeSummary> query_dashboard(
      const quarn_core::oee::OeeProjectConfig& config, const std::optional<std::string>& date,
      const std::optional<std::string>& shift_id, const std::optional<std::string>& screen_id,
      std::int64_t now_ms) override;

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
  // Local dates and times of the statistics.
  [[nodiscard]] const quarn_core::Clock& clock() const { return clock_; }
  // Every transaction on it begins with "BEGIN DEFERRED".
  [[nodiscard]] quarn_core::sqlite::Connection& connection() { return db_; }

  // Off only to measure what the undo record of a tick costs: a failed tick
  // then leaves memory ahead of the database.
  void keep_tick_undo(bool on) { keep_undo_ = on; }

 private:
  friend quarn_core::Result<std::unique_ptr<StoredOeeEngine>> init_schema(
      quarn_core::sqlite::Connection db, EngineDeps deps);
  StoredOeeEngine(quarn_core::sqlite::Connection db, EngineDeps deps);

  // What a tick changed in memory, entry by entry, to put back when it fails.
  // The entries are reused from tick to tick so their texts keep their storage.
  struct UndoEntry {
    std::string key;
    bool had_segment = false;
    OpenSegment segment;
    bool had_readings = false;
    CounterReadings readings;
  };
  struct TickUndo {
    std::vector<UndoEntry> entries;
    std::size_t used = 0;
    std::int64_t last_purge_ms = 0;
  };

  // Which statement of an equipment's step failed.
  enum class Failed { segment, counters };
  struct StepError {
    Failed where;
    quarn_core::Error error;
  };

  // The records of one equipment's signal tags in a tick, null where it
  // holds none, as Signal orders them.
  using Signals = std::array<const quarn_core::tag_table::LiveValue*, kSignals>;

  // The tick over the signals of every equipment, `signals_` one per entry.
  [[nodiscard]] quarn_core::Status record_signals(const quarn_core::oee::OeeProjectConfig& config,
                                                  const DeviceStatuses& device_statuses,
                                                  const AlarmDevices& alarm_devices,
                                                  std::int64_t now_ms);
  // Keeps the open segment of `key_` in step with `status` and adds the
  // tick's counts to `slot`.
  [[nodiscard]] std::expected<void, StepError> record_equipment(
      const quarn_core::oee::EquipmentOeeConfig& entry, std::string_view status,
      const ShiftSlot& slot, const std::vector<quarn_core::oee::ShiftDef>& shifts,
      const Signals& signals, std::int64_t now_ms);
  [[nodiscard]] quarn_core::Status write_end(const OpenSegment& segment, std::int64_t end_ms);
  void note_before_change(const std::string& key);
  void undo_tick();
  // The slot of a shift boundary, resolved once per tick.
  [[nodiscard]] const ShiftSlot& boundary_slot(std::int64_t at_ms,
                                               const std::vector<quarn_core::oee::ShiftDef>& shifts);
  void warn(std::string_view message) const;

  std::unordered_map<std::string, OpenSegment> open_segments_;
  std::unordered_map<std::string, CounterReadings> counter_readings_;
  std::int64_t last_purge_ms_ = 0;
  quarn_core::sqlite::Connection db_;
  const quarn_core::Clock& clock_;
  quarn_core::WarnSink warn_;
  bool keep_undo_ = true;
  TickUndo undo_;
  std::string key_;  // the equipment key being recorded
  std::vector<Signals> signals_;  // of the tick being recorded
  std::vector<std::pair<std::int64_t, ShiftSlot>> boundary_slots_;
  // A tick further past a segment's shift end than this starts it afresh.
  std::int64_t jump_limit_ms_ = 0;
  bool jumped_ = false;  // some equipment started afresh in this tick
};

}  // namespace quarn_history::oee_store
