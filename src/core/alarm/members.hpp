#pragma once
// Pieces of the alarm replies that several rows share: the `severity` and
// `condition` members (the key and the word) and the rule list in the value
// form of tool results. Sink is a text emitter or the value builder.

#include <vector>

#include "core/alarm/rule.hpp"
#include "core/alarm/words.hpp"
#include "core/json/value.hpp"
#include "core/record/member.hpp"
#include "core/record/write.hpp"

namespace quarn_core::alarm {

template <class Sink>
void write_severity(Sink& sink, AlarmSeverity severity) {
  record::member(sink, "severity", severity);
}

template <class Sink>
void write_condition(Sink& sink, AlarmCondition condition) {
  record::member(sink, "condition", condition);
}

// An array of rule objects in the order given, each with its keys in byte
// order and the device ids only when set.
[[nodiscard]] inline json::Value rules_value(const std::vector<AlarmRule>& rules) {
  return record::to_value(rules);
}

}  // namespace quarn_core::alarm
