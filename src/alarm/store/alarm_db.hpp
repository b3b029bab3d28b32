#pragma once
// The alarm database (data/alarms.sqlite, or a private one in memory): the
// active alarms, the alarm history and the shelved rules, over one SQLite
// connection. It has no lock of its own; the engine lock of its owner covers
// every call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alarm/engine/active_alarm.hpp"
#include "alarm/engine/alarm_history_record.hpp"
#include "alarm/engine/alarm_shelve.hpp"
#include "core/error.hpp"
#include "core/sqlite/connection.hpp"

namespace quarn_alarm::store {

using engine::ActiveAlarm;
using engine::AlarmHistoryRecord;
using engine::AlarmShelve;
using engine::AlarmSnapshotEntry;

// The statements the engine runs itself on the same connection.
inline constexpr std::string_view kUpsertShelfSql =
    "INSERT INTO alarm_shelve (rule_id, rule_name, shelved_by, reason, shelved_at, expires_at, "
    "expires_at_ms) VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(rule_id) DO UPDATE SET "
    "rule_name = excluded.rule_name, shelved_by = excluded.shelved_by, reason = excluded.reason, "
    "shelved_at = excluded.shelved_at, expires_at = excluded.expires_at, "
    "expires_at_ms = excluded.expires_at_ms";
inline constexpr std::string_view kDeleteShelfSql = "DELETE FROM alarm_shelve WHERE rule_id = ?1";
inline constexpr std::string_view kPruneHistorySql =
    "DELETE FROM alarm_history WHERE recovered_at_ms < ?1";
// The active-alarm upsert and the history reads, for callers that measure
// them against the store.
extern const std::string_view kUpsertActiveSql;
extern const std::string_view kQueryHistorySql;
extern const std::string_view kCountHistorySql;

class AlarmDb {
 public:
  // Creates the file's folder with its parents, then opens or creates the file.
  [[nodiscard]] static quarn_core::Result<AlarmDb> open(const std::filesystem::path& path);
  [[nodiscard]] static quarn_core::Result<AlarmDb> open_in_memory();

  [[nodiscard]] quarn_core::Result<std::vector<ActiveAlarm>> load_active();
  [[nodiscard]] quarn_core::Result<std::vector<AlarmShelve>> load_shelves();
  [[nodiscard]] quarn_core::Result<std::uint64_t> count_history();
  [[nodiscard]] quarn_core::Status upsert_active(const ActiveAlarm& alarm);
  // Deletes the rule's active row and inserts the history row under one
  // savepoint: its own transaction when called outside one, nested in the
  // caller's otherwise. A failure leaves both tables as they were before
  // the call, and the caller's transaction goes on.
  [[nodiscard]] quarn_core::Status move_to_history(const AlarmHistoryRecord& record,
                                                   std::int64_t recovered_at_ms);
  // Newest first; both bounds inclusive.
  [[nodiscard]] quarn_core::Result<std::vector<AlarmHistoryRecord>> query_history_range(
      std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms,
      std::int64_t limit, std::int64_t offset);
  // Whether the history already holds a row with this id.
  [[nodiscard]] quarn_core::Result<bool> history_has_id(std::string_view id);

  [[nodiscard]] quarn_core::Status upsert_shelf(const AlarmShelve& shelf);
  [[nodiscard]] quarn_core::Status delete_shelf(std::string_view rule_id);
  // Deletes the history rows recovered before `cutoff_ms`; how many went.
  [[nodiscard]] quarn_core::Result<std::int64_t> prune_history(std::int64_t cutoff_ms);

  [[nodiscard]] quarn_core::sqlite::Connection& connection() { return db_; }

 private:
  explicit AlarmDb(quarn_core::sqlite::Connection db) : db_(std::move(db)) {}
  quarn_core::sqlite::Connection db_;
};

// The schema batch, then the column a database of the first layout lacks.
[[nodiscard]] quarn_core::Status init_schema(quarn_core::sqlite::Connection& db);

// The stored form of a snapshot list: compact JSON, "[]" when empty.
[[nodiscard]] std::string snapshot_to_json(const std::vector<AlarmSnapshotEntry>& snapshot);
// The stored text read back; anything wrong anywhere gives an empty list.
[[nodiscard]] std::vector<AlarmSnapshotEntry> snapshot_from_json(std::string_view text);

// Rows by position in the order of the store's SELECTs.
[[nodiscard]] quarn_core::Result<ActiveAlarm> active_from_row(
    const quarn_core::sqlite::Statement& row);
[[nodiscard]] quarn_core::Result<AlarmHistoryRecord> history_from_row(
    const quarn_core::sqlite::Statement& row);

}  // namespace quarn_alarm::store

namespace quarn_alarm::engine {
// A stored condition word: exactly "low", "equal" or "not_equal", anything else high.
[[nodiscard]] AlarmCondition parse_condition_word(std::string_view word);
}  // namespace quarn_alarm::engine
