#pragma once
// Alarm rules derived from the project: the rules a fresh project starts
// with, and the screen of the device a rule names.

#include <vector>

#include "core/alarm/rule.hpp"
#include "core/screen/screen.hpp"
#include "core/tag_table/tag_def.hpp"

namespace quarn_alarm::engine {

// New rules from the tags' limits and the screens, none duplicating one of
// `existing`. Never fails. Until the seeding is built: no rules.
[[nodiscard]] std::vector<quarn_core::alarm::AlarmRule> seed_rules_from_tags_and_screens(
    const std::vector<quarn_core::tag_table::TagDef>& tags,
    const std::vector<quarn_core::screen::Screen>& screens,
    const std::vector<quarn_core::alarm::AlarmRule>& existing);

// Fills in the `device_screen_id` of the rules that name a device unit but no
// screen. Until the resolution is built: changes nothing.
void resolve_rule_devices(std::vector<quarn_core::alarm::AlarmRule>& rules,
                          const std::vector<quarn_core::screen::Screen>& screens);

}  // namespace quarn_alarm::engine
