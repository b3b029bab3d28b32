#pragma once
// An active alarm as the alarm engine keeps it and the alarm replies, the tool
// results and the alarm database show it, with the related values captured
// when it was raised. Written only, except the snapshot list, which the alarm
// database stores as compact text and reads back.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/alarm/words.hpp"
#include "core/record/fields.hpp"
#include "core/record/member.hpp"
#include "core/screen/point_value.hpp"
#include "core/screen/point_words.hpp"

namespace quarn_alarm::engine {

using quarn_core::alarm::AlarmCondition;
using quarn_core::alarm::AlarmSeverity;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;

// One related value captured at the raise, for one of the rule's snapshot tags.
struct AlarmSnapshotEntry {
  std::string tag;
  std::string label;
  std::optional<PointValue> value;  // none and the null value are both written null
  std::string unit;
  PointQuality quality = PointQuality::not_inited;

  friend bool operator==(const AlarmSnapshotEntry&, const AlarmSnapshotEntry&) = default;
};

// Every key always written. Read back from the stored list: `value` may be
// missing or null (no value), the other four are required, other keys skipped.
constexpr auto record_table(std::type_identity<AlarmSnapshotEntry>) {
  namespace r = quarn_core::record;
  using R = AlarmSnapshotEntry;
  return r::table<R>("AlarmSnapshotEntry", r::required("tag", &R::tag),
                     r::required("label", &R::label),
                     r::optional("value", &R::value).write(r::Write::null_when_absent),
                     r::required("unit", &R::unit), r::required("quality", &R::quality));
}

struct ActiveAlarm {
  std::string id;  // this occurrence; new at each raise
  std::string rule_id;
  std::string rule_name;
  std::string tag;
  std::optional<std::string> device_screen_id;
  std::optional<std::string> device_unit_id;
  std::string device_name;
  std::string group;
  AlarmSeverity severity{};
  AlarmCondition condition{};
  std::string message;
  double trigger_value = 0.0;
  double current_value = 0.0;
  double limit_value = 0.0;
  std::string unit;
  std::string triggered_at;  // local "%Y-%m-%d %H:%M:%S"
  std::int64_t triggered_at_ms = 0;
  bool acknowledged = false;
  std::string ack_by;
  std::string ack_at;
  std::string ack_note;
  std::vector<AlarmSnapshotEntry> snapshot;
  bool notify_due = false;
  std::string notified_at;

  friend bool operator==(const ActiveAlarm&, const ActiveAlarm&) = default;
};

// All 24 keys always written: the device ids as null when the rule names no
// device (the rule itself leaves them out), floats that are not finite as null.
constexpr auto record_table(std::type_identity<ActiveAlarm>) {
  namespace r = quarn_core::record;
  using R = ActiveAlarm;
  constexpr auto null_when_absent = r::Write::null_when_absent;
  return r::table<R>(
      "ActiveAlarm", r::required("id", &R::id), r::required("rule_id", &R::rule_id),
      r::required("rule_name", &R::rule_name), r::required("tag", &R::tag),
      r::optional("device_screen_id", &R::device_screen_id).write(null_when_absent),
      r::optional("device_unit_id", &R::device_unit_id).write(null_when_absent),
      r::required("device_name", &R::device_name), r::required("group", &R::group),
      r::required("severity", &R::severity), r::required("condition", &R::condition),
      r::required("message", &R::message), r::required("trigger_value", &R::trigger_value),
      r::required("current_value", &R::current_value), r::required("limit_value", &R::limit_value),
      r::required("unit", &R::unit), r::required("triggered_at", &R::triggered_at),
      r::required("triggered_at_ms", &R::triggered_at_ms),
      r::required("acknowledged", &R::acknowledged), r::required("ack_by", &R::ack_by),
      r::required("ack_at", &R::ack_at), r::required("ack_note", &R::ack_note),
      r::required("snapshot", &R::snapshot), r::required("notify_due", &R::notify_due),
      r::required("notified_at", &R::notified_at));
}

// The `snapshot` member of an alarm row or an alarm history row: "[]" when
// the list is empty. Sink is a text emitter or the value builder.
template <class Sink>
void write_snapshot(Sink& sink, const std::vector<AlarmSnapshotEntry>& snapshot) {
  quarn_core::record::member(sink, "snapshot", snapshot);
}

}  // namespace quarn_alarm::engine
