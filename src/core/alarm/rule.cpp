#include "core/alarm/rule.hpp"

#include "core/record/document.hpp"

namespace quarn_core::alarm {

std::string default_alarm_group() { return "工艺越限"; }

std::vector<std::string> default_suppress_statuses() {
  return {"stop", "standby", "changeover", "maint", "fault", "offline"};
}

Result<std::string> alarm_rules_document(const std::vector<AlarmRule>& rules) {
  return record::to_document(rules);
}

}  // namespace quarn_core::alarm
