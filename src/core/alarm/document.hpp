#pragma once
// The text of the alarm rule file `alarms.json`: the rules in the order given.

#include <string>
#include <vector>

#include "core/alarm/rule.hpp"
#include "core/error.hpp"

namespace quarn_core::alarm {

// Refused when a rule's `threshold` or `deadband` is not finite; absent device
// ids are left out, `device_name` and both lists are always written.
[[nodiscard]] Result<std::string> alarm_rules_document(const std::vector<AlarmRule>& rules);

}  // namespace quarn_core::alarm
