#pragma once
// The alarm engine as the server holds it, behind the engine lock. The null
// engine serves test harnesses that want no files: it opens without touching
// the disk, keeps nothing and answers empty. The engine over the alarm
// database is StoredAlarmEngine (stored_alarm_engine.hpp).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alarm/engine/active_alarm.hpp"
#include "alarm/engine/alarm_history_record.hpp"
#include "alarm/engine/alarm_shelve.hpp"
#include "alarm/engine/bound_rules.hpp"
#include "core/alarm/rule.hpp"
#include "core/error.hpp"
#include "core/tag_table/live_value.hpp"
#include "core/tag_table/tag_def.hpp"

namespace quarn_alarm::engine {

// Device key ("<screen id>/<unit id>") to its status word.
using DeviceStatuses = std::map<std::string, std::string>;

// The calls not overridden answer as the null engine does.
class AlarmEngine {
 public:
  virtual ~AlarmEngine() = default;
  // Copies of the alarms active now, in the engine's order.
  [[nodiscard]] virtual std::vector<ActiveAlarm> active_alarms() const = 0;
  // The same copies written over `out`'s elements, so that a caller keeping
  // `out` between calls reuses their texts' room.
  virtual void active_alarms(std::vector<ActiveAlarm>& out) const { out = active_alarms(); }
  // One pass over every rule; the first database error of the pass, after
  // the whole pass ran.
  [[nodiscard]] virtual quarn_core::Status evaluate(
      std::span<const quarn_core::alarm::AlarmRule> rules,
      const quarn_core::tag_table::LiveValues& latest,
      std::span<const quarn_core::tag_table::TagDef> tags, const DeviceStatuses& device_statuses,
      std::int64_t now_ms);
  // The same pass over bound rules, reading the values by number from
  // `cells`. By default the values the rules read are gathered by name for
  // the pass above.
  [[nodiscard]] virtual quarn_core::Status evaluate_bound(const BoundRules& rules,
                                                          quarn_core::tag_table::LiveCells cells,
                                                          const DeviceStatuses& device_statuses,
                                                          std::int64_t now_ms);
  // Copies of the shelves expiring after `now_ms`, soonest first.
  [[nodiscard]] virtual std::vector<AlarmShelve> active_shelves(std::int64_t now_ms) const;
  // Rows in the alarm history.
  [[nodiscard]] virtual std::uint64_t history_total() const;
  // A page of the history, newest first; both bounds inclusive.
  [[nodiscard]] virtual quarn_core::Result<std::vector<AlarmHistoryRecord>> query_history_range(
      std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms,
      std::int64_t limit, std::int64_t offset);

  // The operator actions. Operator, note and reason are trimmed; a blank
  // operator is "值班员". Times are local texts of `now_ms`.

  // Acknowledges the active alarm of the rule `id`, else the one whose alarm
  // id is `id`. One already acknowledged comes back unchanged, unwritten. On a
  // write error the alarm stays acknowledged in memory.
  [[nodiscard]] virtual quarn_core::Result<ActiveAlarm> acknowledge(std::string_view id,
                                                                    std::string_view operator_name,
                                                                    std::string_view note,
                                                                    std::int64_t now_ms);
  // Acknowledges every unacknowledged alarm; how many. Stops at the first
  // write error: the failing alarm is then acknowledged in memory only.
  [[nodiscard]] virtual quarn_core::Result<std::size_t> acknowledge_all(
      std::string_view operator_name, std::string_view note, std::int64_t now_ms);
  // Shelves the rule for 1..10080 minutes, replacing an earlier shelf, and
  // recovers its active alarm as "shelved".
  [[nodiscard]] virtual quarn_core::Result<AlarmShelve> shelve_rule(
      const quarn_core::alarm::AlarmRule& rule, std::uint32_t minutes,
      std::string_view operator_name, std::string_view reason, std::int64_t now_ms);
  // Lifts the rule's shelf; whether it had one. The stored row is deleted
  // either way.
  [[nodiscard]] virtual quarn_core::Result<bool> unshelve_rule(std::string_view rule_id);
};

// The shelving durations accepted, in minutes.
inline constexpr std::uint32_t kMinShelveMinutes = 1;
inline constexpr std::uint32_t kMaxShelveMinutes = 10080;

// The error of an acknowledgement naming no active alarm.
[[nodiscard]] quarn_core::Error no_active_alarm(std::string_view id);
// The error of a shelving duration outside the accepted range.
[[nodiscard]] quarn_core::Error bad_shelve_duration();

class NullAlarmEngine final : public AlarmEngine {
 public:
  [[nodiscard]] std::vector<ActiveAlarm> active_alarms() const override;
};

// The null engine, whatever the path.
[[nodiscard]] quarn_core::Result<std::unique_ptr<AlarmEngine>> open(
    const std::filesystem::path& path);
// The null engine.
[[nodiscard]] quarn_core::Result<std::unique_ptr<AlarmEngine>> open_in_memory();

}  // namespace quarn_alarm::engine
