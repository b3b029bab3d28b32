/*
 * Renders the rule list through the record layer, whose refusal reaches the caller unchanged.
 */
#include "core/alarm/document.hpp"

#include "core/record/document.hpp"

namespace quarn_core::alarm {

Result<std::string> alarm_rules_document(const std::vector<AlarmRule>& rules) {
  return record::to_document(rules);
}

}  // namespace quarn_core::alarm
