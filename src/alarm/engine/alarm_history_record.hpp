#pragma once
// A recovered alarm as the alarm history stores and the history replies show
// it: the active alarm's identity and acknowledgement with how and when it
// ended. The recovery time in milliseconds is a column of the row only.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "alarm/engine/active_alarm.hpp"
#include "core/record/fields.hpp"

namespace quarn_alarm::engine {

struct AlarmHistoryRecord {
  std::string id;
  std::string rule_id;
  std::string rule_name;
  std::string tag;
  std::string device_name;
  std::string group;
  AlarmSeverity severity{};
  AlarmCondition condition{};
  std::string message;
  double trigger_value = 0.0;
  std::optional<double> recover_value;
  double limit_value = 0.0;
  std::string unit;
  std::string triggered_at;
  std::string recovered_at;
  std::int64_t duration_sec = 0;
  double duration_min = 0.0;   // 2 decimals
  double duration_hour = 0.0;  // 3 decimals
  std::string recover_reason;  // "normal", "disabled", "suppressed" or "shelved"
  bool acknowledged = false;
  std::string ack_by;
  std::string ack_at;
  std::string ack_note;
  std::vector<AlarmSnapshotEntry> snapshot;

  friend bool operator==(const AlarmHistoryRecord&, const AlarmHistoryRecord&) = default;
};

// All 24 keys always written: `recover_value` null when absent, floats that
// are not finite as null.
constexpr auto record_table(std::type_identity<AlarmHistoryRecord>) {
  namespace r = quarn_core::record;
  using R = AlarmHistoryRecord;
  return r::table<R>(
      "AlarmHistoryRecord", r::required("id", &R::id), r::required("rule_id", &R::rule_id),
      r::required("rule_name", &R::rule_name), r::required("tag", &R::tag),
      r::required("device_name", &R::device_name), r::required("group", &R::group),
      r::required("severity", &R::severity), r::required("condition", &R::condition),
      r::required("message", &R::message), r::required("trigger_value", &R::trigger_value),
      r::optional("recover_value", &R::recover_value).write(r::Write::null_when_absent),
      r::required("limit_value", &R::limit_value), r::required("unit", &R::unit),
      r::required("triggered_at", &R::triggered_at), r::required("recovered_at", &R::recovered_at),
      r::required("duration_sec", &R::duration_sec), r::required("duration_min", &R::duration_min),
      r::required("duration_hour", &R::duration_hour),
      r::required("recover_reason", &R::recover_reason),
      r::required("acknowledged", &R::acknowledged), r::required("ack_by", &R::ack_by),
      r::required("ack_at", &R::ack_at), r::required("ack_note", &R::ack_note),
      r::required("snapshot", &R::snapshot));
}

}  // namespace quarn_alarm::engine
