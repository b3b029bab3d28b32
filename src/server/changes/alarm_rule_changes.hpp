#pragma once
// The changes of the alarm rule file: save one rule (create, replace or
// upsert), delete one, seed rules from the tags and screens. Every entry that
// writes a rule (the rule routes, the plan apply) comes through here, so a
// rule is normalised and checked the same way whoever saves it. Each takes the
// project lock from its first read to its save and re-evaluates the alarms
// once the lock is released.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/alarm/rule.hpp"
#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/screen/screen.hpp"
#include "server/changes/keyed_list.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::changes {

using quarn_core::alarm::AlarmRule;

// Display texts of a rule are cut to this many characters; the tag never is.
inline constexpr std::size_t kRuleTextChars = 200;

// Texts trimmed (name, group, message and device name also cut), a blank
// group given the default, blank device ids made absent, the suppress
// statuses lower-cased and both name lists sorted and de-duplicated without
// empty entries. An empty name stays for the checks.
void normalize_alarm_rule(AlarmRule& rule);

// Ties the rule to a unit of the screens: no unit id drops the screen id, a
// missing screen id is resolved, an empty device name takes the unit's. The
// refusal message when the unit is not on the rule's screen or the screens
// are none.
[[nodiscard]] std::optional<std::string> check_rule_device(
    AlarmRule& rule, const std::vector<quarn_core::screen::Screen>& screens);

// A free id for the rule when it has none, from its tag and condition.
void give_rule_id(AlarmRule& rule, const std::vector<AlarmRule>& rules);

// Blocking: the rule normalised and passed through the checks a saved rule
// passes (its id untouched): the tag table (its load error), the rule checks
// and the device (a refusal of all problems; the screens count as none when
// they do not load).
[[nodiscard]] quarn_core::Status prepare_alarm_rule(const AppState& state, AlarmRule& rule);

struct SaveAlarmRule {
  AlarmRule rule;
  // create: a blank id is generated, a taken one is a conflict; replace: the
  // id must exist (not_found); upsert: either.
  KeyedWrite mode = KeyedWrite::create;
};

struct SavedAlarmRule {
  AlarmRule rule;  // as stored
  bool replaced = false;
};

// The checks come before the rule file is read, so an invalid rule is refused
// whatever its id.
[[nodiscard]] quarn_core::Async<quarn_core::Result<SavedAlarmRule>> save_alarm_rule(
    const AppState& state, SaveAlarmRule request);

// The removed rule. Its shelf is lifted after the save; a shelf that cannot
// be lifted stays until it expires.
[[nodiscard]] quarn_core::Async<quarn_core::Result<AlarmRule>> delete_alarm_rule(
    const AppState& state, std::string id);

struct SeededAlarmRules {
  std::uint64_t added = 0;
  std::uint64_t total = 0;
};

// Appends the default rules of tags and screens not yet covered; the file is
// written (and the alarms re-evaluated) only when one was added. Unlike the
// rule edits, screens that do not load fail it.
[[nodiscard]] quarn_core::Async<quarn_core::Result<SeededAlarmRules>> seed_alarm_rules(
    const AppState& state);

}  // namespace halvane::changes
