#pragma once
// Defaults every reader of alarm rules fills in for an absent key.

#include <string>
#include <vector>

namespace quarn_core::alarm {

// The `group` of a rule read without one.
[[nodiscard]] std::string default_alarm_group();

// The device statuses in which a rule read without `suppress_statuses` stays
// quiet: stop, standby, changeover, maint, fault, offline.
[[nodiscard]] std::vector<std::string> default_suppress_statuses();

}  // namespace quarn_core::alarm
