#pragma once
// Alarm rules derived from the project: the rules a fresh project starts
// with, and the screen of the device a rule names. Pure functions.

#include <vector>

#include "core/alarm/rule.hpp"
#include "core/screen/screen.hpp"
#include "core/tag_table/tag_def.hpp"

namespace quarn_alarm::engine {

// New rules from the tags' limits, in table order, the high rule of a tag
// before its low one: a high rule for every `hi`, a low rule for a `lo`
// above 0, none for a (tag, condition) pair that `existing` already has. Each
// is tied to the first screen unit showing the tag and captures that unit's
// tags. Never fails.
[[nodiscard]] std::vector<quarn_core::alarm::AlarmRule> seed_rules_from_tags_and_screens(
    const std::vector<quarn_core::tag_table::TagDef>& tags,
    const std::vector<quarn_core::screen::Screen>& screens,
    const std::vector<quarn_core::alarm::AlarmRule>& existing);

// Fills in the `device_screen_id` of the rules that name a device unit but no
// screen: the one screen having that unit, or, among several, the one whose
// unit shows the rule's tag. Otherwise the link stays absent. Writes no other
// field.
void resolve_rule_devices(std::vector<quarn_core::alarm::AlarmRule>& rules,
                          const std::vector<quarn_core::screen::Screen>& screens);

}  // namespace quarn_alarm::engine
