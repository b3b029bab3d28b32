#pragma once
// What a valid alarm rule is, and the id a new rule gets. Pure functions:
// the rule endpoints, the change-plan preview and the default rules use them.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/alarm/rule.hpp"

namespace quarn_alarm::engine {

// Tag names of the tag table, or rule ids already taken.
using NameSet = std::set<std::string, std::less<>>;

// One message per failed check, in a fixed order; empty when the rule is
// valid. An empty `tag_names` lets any tag pass.
[[nodiscard]] std::vector<std::string> validate_alarm_rule(const quarn_core::alarm::AlarmRule& rule,
                                                           const NameSet& tag_names);

// The two letters a rule id carries for its condition: hi, lo, eq, ne.
[[nodiscard]] std::string_view condition_code(quarn_core::alarm::AlarmCondition condition);

// "alm_<tag>_<code>", the tag with A-Z lowered, a-z and 0-9 kept and every
// other character (one per character, not per byte) as "_"; then "_2" ...
// "_999" appended while the id is taken. When all are taken, the bare id.
[[nodiscard]] std::string make_rule_id(std::string_view tag, std::string_view code,
                                       const NameSet& taken);
[[nodiscard]] std::string generate_rule_id(std::string_view tag,
                                           quarn_core::alarm::AlarmCondition condition,
                                           const NameSet& taken);

}  // namespace quarn_alarm::engine
