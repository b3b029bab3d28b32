/*
 * Supplies the fallback group and the status words that keep a rule quiet.
 */
#include "core/alarm/defaults.hpp"

namespace quarn_core::alarm {

std::string default_alarm_group() { return "工艺越限"; }

std::vector<std::string> default_suppress_statuses() {
  return {"stop", "standby", "changeover", "maint", "fault", "offline"};
}

}  // namespace quarn_core::alarm
