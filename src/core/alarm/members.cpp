/*
 * Converts the rule list to a JSON value through the record layer.
 */
#include "core/alarm/members.hpp"

#include "core/record/write.hpp"

namespace quarn_core::alarm {

json::Value rules_value(const std::vector<AlarmRule>& rules) { return record::to_value(rules); }

}  // namespace quarn_core::alarm
