/*
 * Supplies the base engine's default answers, which the null engine inherits, and the two shared
 * error builders. An engine that overrides only evaluate can still be driven by bound rules,
 * because evaluate_bound turns numbered cells into named values and forwards to it. The defaults
 * hold no state, so queries succeed with empty results, while acknowledging one alarm or shelving
 * a rule is refused.
 */
#include "alarm/engine/alarm_engine.hpp"

#include <fmt/format.h>

namespace quarn_alarm::engine {

quarn_core::Status AlarmEngine::evaluate(std::span<const quarn_core::alarm::AlarmRule>,
                                         const quarn_core::tag_table::LiveValues&,
                                         std::span<const quarn_core::tag_table::TagDef>,
                                         const DeviceStatuses&, std::int64_t) {
  return {};
}

quarn_core::Status AlarmEngine::evaluate_bound(const BoundRules& rules,
                                               quarn_core::tag_table::LiveCells cells,
                                               const DeviceStatuses& device_statuses,
                                               std::int64_t now_ms) {
  quarn_core::tag_table::LiveValues latest;
  // A tag without a cell number, or whose cell is empty, is left out of the map, so evaluate sees
  // it as absent. Tags shared by several rules end up as one entry.
  const auto gather = [&](const BoundTag& tag) {
    if (tag.cell && cells[*tag.cell]) latest.insert_or_assign(std::string(tag.name), *cells[*tag.cell]);
  };
  for (const BoundRule& rule : rules.bound) gather(rule.tag);
  // Captured tags are gathered too, since they may not be the tag of any rule.
  for (const BoundTag& tag : rules.captures) gather(tag);
  return evaluate(rules.rules, latest, rules.tags, device_statuses, now_ms);
}

std::vector<AlarmShelve> AlarmEngine::active_shelves(std::int64_t) const { return {}; }

std::uint64_t AlarmEngine::history_total() const { return 0; }

quarn_core::Result<std::vector<AlarmHistoryRecord>> AlarmEngine::query_history_range(
    std::optional<std::int64_t>, std::optional<std::int64_t>, std::int64_t, std::int64_t) {
  // An empty page is a success, so callers need no special case for an engine without history.
  return std::vector<AlarmHistoryRecord>{};
}

quarn_core::Result<ActiveAlarm> AlarmEngine::acknowledge(std::string_view id, std::string_view,
                                                         std::string_view, std::int64_t) {
  // With no alarms held, no id can match, so each call ends in not_found.
  return std::unexpected(no_active_alarm(id));
}

quarn_core::Result<std::size_t> AlarmEngine::acknowledge_all(std::string_view, std::string_view,
                                                             std::int64_t) {
  return 0;
}

// Nothing could keep the shelf, so it is refused rather than forgotten.
quarn_core::Result<AlarmShelve> AlarmEngine::shelve_rule(const quarn_core::alarm::AlarmRule&,
                                                         std::uint32_t minutes, std::string_view,
                                                         std::string_view, std::int64_t) {
  // Both limits are accepted: 1 and 10080 pass, 0 and 10081 do not. Checked first, so a bad
  // duration gets its own message.
  if (minutes < kMinShelveMinutes || minutes > kMaxShelveMinutes)
    return std::unexpected(bad_shelve_duration());
  // Without an engine no shelf can be written: refused like a failed write.
  return std::unexpected(
      quarn_core::Error(quarn_core::ErrorKind::invalid_input, "报警引擎未启用，无法屏蔽规则"));
}

// False says that the rule had no shelf; it is not an error.
quarn_core::Result<bool> AlarmEngine::unshelve_rule(std::string_view) { return false; }

quarn_core::Error no_active_alarm(std::string_view id) {
  return quarn_core::Error(quarn_core::ErrorKind::not_found,
                           fmt::format("找不到活动报警：{}", id));
}

// The limits are spelled out in the text, so it must be edited along with kMinShelveMinutes and
// kMaxShelveMinutes; 7 days × 24 × 60 = 10080.
quarn_core::Error bad_shelve_duration() {
  return quarn_core::Error(quarn_core::ErrorKind::invalid_input,
                           "屏蔽时长需在 1 分钟至 7 天（10080 分钟）之间");
}

std::vector<ActiveAlarm> NullAlarmEngine::active_alarms() const { return {}; }

quarn_core::Result<std::unique_ptr<AlarmEngine>> open(const std::filesystem::path&) {
  return std::make_unique<NullAlarmEngine>();
}

quarn_core::Result<std::unique_ptr<AlarmEngine>> open_in_memory() {
  return std::make_unique<NullAlarmEngine>();
}

}  // namespace quarn_alarm::engine
