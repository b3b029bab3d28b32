#include "alarm/engine/alarm_engine.hpp"

namespace quarn_alarm::engine {

std::vector<ActiveAlarm> NullAlarmEngine::active_alarms() const { return {}; }

}  // namespace quarn_alarm::engine
