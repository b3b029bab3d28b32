#include "alarm/engine/alarm_engine.hpp"

namespace quarn_alarm::engine {

quarn_core::Status AlarmEngine::evaluate(std::span<const quarn_core::alarm::AlarmRule>,
                                         const quarn_core::tag_table::LiveValues&,
                                         std::span<const quarn_core::tag_table::TagDef>,
                                         const DeviceStatuses&, std::int64_t) {
  return {};
}

std::vector<AlarmShelve> AlarmEngine::active_shelves(std::int64_t) const { return {}; }

std::uint64_t AlarmEngine::history_total() const { return 0; }

quarn_core::Result<std::vector<AlarmHistoryRecord>> AlarmEngine::query_history_range(
    std::optional<std::int64_t>, std::optional<std::int64_t>, std::int64_t, std::int64_t) {
  return std::vector<AlarmHistoryRecord>{};
}

std::vector<ActiveAlarm> NullAlarmEngine::active_alarms() const { return {}; }

quarn_core::Result<std::unique_ptr<AlarmEngine>> open(const std::filesystem::path&) {
  return std::make_unique<NullAlarmEngine>();
}

quarn_core::Result<std::unique_ptr<AlarmEngine>> open_in_memory() {
  return std::make_unique<NullAlarmEngine>();
}

}  // namespace quarn_alarm::engine
