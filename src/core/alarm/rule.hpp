#pragma once
// One alarm rule: the tag it watches, how its value is compared with the
// limit, debounce and recovery hysteresis, the alarm it raises, the device
// whose running status suppresses it, the tags captured at the raise and the
// reminder timing. The rule file's element, the rule endpoints' body and the
// rule inside change plans. Reading checks the JSON form only; the rule
// endpoints' own checks come before saving. Also the text of the rule file
// `alarms.json`.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/alarm/words.hpp"
#include "core/error.hpp"
#include "core/record/fields.hpp"

namespace quarn_core::alarm {

// The `group` of a rule read without one.
[[nodiscard]] std::string default_alarm_group();
// The device statuses in which a rule read without `suppress_statuses` stays
// quiet: stop, standby, changeover, maint, fault, offline.
[[nodiscard]] std::vector<std::string> default_suppress_statuses();

struct AlarmRule {
  std::string id;
  std::string name;
  std::string tag;
  AlarmCondition condition = AlarmCondition::high;
  double threshold = 0.0;
  double deadband = 0.0;  // how far back across the limit the value must come to recover
  std::uint32_t delay_sec = 0;
  AlarmSeverity severity = AlarmSeverity::medium;
  std::string group = default_alarm_group();
  std::string message;
  bool enabled = true;
  std::optional<std::string> device_screen_id;
  std::optional<std::string> device_unit_id;
  std::string device_name;
  std::vector<std::string> suppress_statuses = default_suppress_statuses();
  std::vector<std::string> snapshot_tags;
  std::uint32_t notify_after_min = 0;  // 0: no reminders
  std::uint32_t notify_cooldown_min = 30;

  friend bool operator==(const AlarmRule&, const AlarmRule&) = default;
};

// `id`, `name`, `tag` and `threshold` are required. The device ids are the only
// keys that take null; they are left out when absent and, having a default,
// do not end the array form, which reads from five values on.
constexpr auto record_table(std::type_identity<AlarmRule>) {
  namespace r = record;
  using R = AlarmRule;
  return r::table<R>(
      "AlarmRule", r::required("id", &R::id), r::required("name", &R::name),
      r::required("tag", &R::tag), r::defaulted("condition", &R::condition),
      r::required("threshold", &R::threshold), r::defaulted("deadband", &R::deadband),
      r::defaulted("delay_sec", &R::delay_sec),
      r::defaulted("severity", &R::severity),
      r::defaulted("group", &R::group), r::defaulted("message", &R::message),
      r::defaulted("enabled", &R::enabled),
      r::optional_defaulted("device_screen_id", &R::device_screen_id),
      r::optional_defaulted("device_unit_id", &R::device_unit_id),
      r::defaulted("device_name", &R::device_name),
      r::defaulted("suppress_statuses", &R::suppress_statuses),
      r::defaulted("snapshot_tags", &R::snapshot_tags),
      r::defaulted("notify_after_min", &R::notify_after_min),
      r::defaulted("notify_cooldown_min", &R::notify_cooldown_min));
}

// The text of `alarms.json`: the rules in the order given. Refused when a
// rule's `threshold` or `deadband` is not finite; absent device ids are left
// out, `device_name` and both lists are always written.
[[nodiscard]] Result<std::string> alarm_rules_document(const std::vector<AlarmRule>& rules);

}  // namespace quarn_core::alarm
