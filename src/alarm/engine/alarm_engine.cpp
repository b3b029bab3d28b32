#include "alarm/engine/alarm_engine.hpp"

namespace quarn_alarm::engine {

std::vector<ActiveAlarm> NullAlarmEngine::active_alarms() const { return {}; }

quarn_core::Result<std::unique_ptr<AlarmEngine>> open(const std::filesystem::path&) {
  return std::make_unique<NullAlarmEngine>();
}

quarn_core::Result<std::unique_ptr<AlarmEngine>> open_in_memory() {
  return std::make_unique<NullAlarmEngine>();
}

}  // namespace quarn_alarm::engine
