#pragma once
// The alarm engine over the alarm database: turns rules and live values into
// alarms, mirrors every change into the database and moves recovered alarms
// into the history. No lock of its own: the caller holds the engine lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "alarm/engine/alarm_engine.hpp"
#include "alarm/store/alarm_db.hpp"
#include "core/clock.hpp"

namespace quarn_alarm::engine {

class StoredAlarmEngine final : public AlarmEngine {
 public:
  // Loads the active alarms and the shelves (their errors are returned) and
  // the history count (an error counts as 0). `clock` must outlive the engine.
  [[nodiscard]] static quarn_core::Result<std::unique_ptr<StoredAlarmEngine>> create(
      store::AlarmDb db, const quarn_core::Clock& clock);

  [[nodiscard]] std::vector<ActiveAlarm> active_alarms() const override;
  void active_alarms(std::vector<ActiveAlarm>& out) const override;
  [[nodiscard]] quarn_core::Status evaluate(std::span<const quarn_core::alarm::AlarmRule> rules,
                                            const quarn_core::tag_table::LiveValues& latest,
                                            std::span<const quarn_core::tag_table::TagDef> tags,
                                            const DeviceStatuses& device_statuses,
                                            std::int64_t now_ms) override;
  [[nodiscard]] quarn_core::Status evaluate_bound(const BoundRules& rules,
                                                  quarn_core::tag_table::LiveCells cells,
                                                  const DeviceStatuses& device_statuses,
                                                  std::int64_t now_ms) override;
  [[nodiscard]] std::vector<AlarmShelve> active_shelves(std::int64_t now_ms) const override;
  [[nodiscard]] std::uint64_t history_total() const override { return history_total_; }
  [[nodiscard]] quarn_core::Result<std::vector<AlarmHistoryRecord>> query_history_range(
      std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms,
      std::int64_t limit, std::int64_t offset) override;
  [[nodiscard]] quarn_core::Result<ActiveAlarm> acknowledge(std::string_view id,
                                                            std::string_view operator_name,
                                                            std::string_view note,
                                                            std::int64_t now_ms) override;
  [[nodiscard]] quarn_core::Result<std::size_t> acknowledge_all(std::string_view operator_name,
                                                                std::string_view note,
                                                                std::int64_t now_ms) override;
  [[nodiscard]] quarn_core::Result<AlarmShelve> shelve_rule(
      const quarn_core::alarm::AlarmRule& rule, std::uint32_t minutes,
      std::string_view operator_name, std::string_view reason, std::int64_t now_ms) override;
  [[nodiscard]] quarn_core::Result<bool> unshelve_rule(std::string_view rule_id) override;

  // Ends the rule's active alarm into the history; nothing when it has none.
  // A failed move leaves the alarm active in memory and in the database.
  [[nodiscard]] quarn_core::Status recover(std::string_view rule_id,
                                           std::optional<double> recover_value,
                                           std::string_view reason, std::string_view recovered_at,
                                           std::int64_t now_ms);

  [[nodiscard]] std::uint32_t id_salt() const { return id_salt_; }
  [[nodiscard]] store::AlarmDb& db() { return db_; }

 private:
  StoredAlarmEngine(store::AlarmDb db, const quarn_core::Clock& clock)
      : db_(std::move(db)), clock_(&clock) {}

  struct Pass;
  // The history moves of a pass, in order, with their recovery times.
  using Moves = std::vector<std::pair<AlarmHistoryRecord, std::int64_t>>;
  // A pass's writes go in one transaction: one sync of the file, not one per
  // write. A failed write rolls back its own savepoint, or is one statement,
  // so a failed step leaves the tables as they were before it; a crash
  // loses the pass whole, never half a move.
  [[nodiscard]] quarn_core::Status evaluate_pass(Pass& pass);
  // When SQLite rolled the pass's transaction back or its commit failed: the
  // tables are written again from memory, one write at a time (each move
  // whose history row is missing, then every active alarm).
  void rewrite_lost_pass(Pass& pass, const Moves& moved);
  // The pass's steps: expired shelves, recoveries of rules gone, each rule.
  void evaluate_writes(Pass& pass);
  void evaluate_rule(Pass& pass, const quarn_core::alarm::AlarmRule& rule, const BoundRule& bound);
  [[nodiscard]] quarn_core::Result<std::string> next_alarm_id(std::int64_t now_ms);

  store::AlarmDb db_;
  const quarn_core::Clock* clock_;
  // Ordered by rule id, so the recoveries of a pass come in a fixed order.
  std::map<std::string, ActiveAlarm, std::less<>> active_;
  std::map<std::string, AlarmShelve, std::less<>> shelves_;
  std::map<std::string, std::int64_t, std::less<>> pending_since_;
  std::map<std::string, std::int64_t, std::less<>> last_notified_;
  std::uint64_t history_total_ = 0;
  std::int64_t last_prune_ms_ = 0;
  std::uint32_t id_salt_ = 0;
  Moves* moves_ = nullptr;  // the running pass's, where recover() notes its moves
};

// The engine over the database at `path`, or over a private one in memory.
[[nodiscard]] quarn_core::Result<std::unique_ptr<AlarmEngine>> open_stored(
    const std::filesystem::path& path, const quarn_core::Clock& clock);
[[nodiscard]] quarn_core::Result<std::unique_ptr<AlarmEngine>> open_stored_in_memory(
    const quarn_core::Clock& clock);

// A value as alarm messages show it: whole numbers without a fraction
// (saturating beyond the 64-bit range), others with at most 3 decimals.
[[nodiscard]] std::string format_value(double x);

// The alarm history's durations of an alarm raised at `triggered_at_ms` and
// recovered at `now_ms`: whole seconds (never below 0), minutes to 2
// decimals and hours to 3.
struct AlarmDurations {
  std::int64_t sec = 0;
  double min = 0.0;
  double hour = 0.0;
};
[[nodiscard]] AlarmDurations alarm_durations(std::int64_t triggered_at_ms, std::int64_t now_ms);

}  // namespace quarn_alarm::engine
