/*
 * Holds the plain values that answer a dashboard query, and beside them one constexpr table per
 * record that ties JSON keys to members. OeeSummary is the root: it owns the overview, the
 * equipment rows, the daily trend and the segments by value, so a copy shares nothing with its
 * source. The records compute and check nothing; whoever fills them has to keep totals, ratios and
 * counts in step with one another. Each record_table overload is picked by its std::type_identity
 * argument, so the records need no base class.
 */
#pragma once
// The equipment-statistics dashboard of one date (and shift, and screen): the
// overview, one row per equipment, the last seven days and the recent state
// segments. Only ever sent as a JSON tree, so its members print in byte order
// of their keys. Ratios are fractions of 1; `performance` and
// `achievement_rate` are absent where no output is counted or planned.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/oee/shift.hpp"
#include "core/record/fields.hpp"

namespace quarn_history::oee_store {

using quarn_core::oee::ShiftDef;

// The time totals cover run, stop and alarm only, whereas an equipment row also carries standby,
// changeover, maint and offline seconds. The three totals therefore need not add up to the whole
// time of the equipments.
struct OeeOverview {
  std::uint64_t equipment_count = 0;
  std::uint64_t running_now = 0;
  std::uint64_t alarm_now = 0;
  double availability = 0.0;
  // Empty is not the same as 0.0: empty says that there is no ratio to show, 0.0 that the ratio
  // came out as nothing. Test it before reading, since dereferencing an empty optional is
  // undefined.
  std::optional<double> performance{};
  double quality_rate = 0.0;
  double oee = 0.0;
  std::optional<double> achievement_rate{};
  std::int64_t total_run_sec = 0;
  std::int64_t total_stop_sec = 0;
  std::int64_t total_alarm_sec = 0;
  double total_output = 0.0;
  double total_planned_output = 0.0;

  // Doubles are compared exactly, so results that differ only by rounding are unequal, and a NaN
  // in a ratio makes a record unequal even to itself.
  friend bool operator==(const OeeOverview&, const OeeOverview&) = default;
};

// Seven status durations stand beside total_sec, and nothing in the type ties them together. A
// further status needs its own member here and its own entry in the table below.
struct OeeEquipmentStat {
  std::string equipment_id{};  // "<screen_id>/<unit_id>"
  std::string screen_id{};
  std::string unit_id{};
  std::string device_name{};
  std::string shift_date{};
  std::string shift_id{};
  std::string shift_name{};
  std::string current_status{};  // of the open segment, "unknown" without one
  std::int64_t run_sec = 0;
  std::int64_t stop_sec = 0;
  std::int64_t alarm_sec = 0;
  std::int64_t standby_sec = 0;
  std::int64_t changeover_sec = 0;
  std::int64_t maint_sec = 0;
  std::int64_t offline_sec = 0;
  std::int64_t total_sec = 0;
  std::uint64_t alarm_count = 0;
  std::int64_t planned_run_sec = 0;
  double planned_output = 0.0;
  double actual_output = 0.0;
  double reject_output = 0.0;
  double good_output = 0.0;
  double ideal_cycle_sec = 0.0;
  // actual_output starts at 0.0, so the number alone cannot tell an equipment without a counter
  // from one that produced nothing; this flag can.
  bool has_output_counter = false;
  double availability = 0.0;
  std::optional<double> performance{};
  double quality_rate = 0.0;
  double oee = 0.0;
  std::optional<double> achievement_rate{};

  friend bool operator==(const OeeEquipmentStat&, const OeeEquipmentStat&) = default;
};

// Run and alarm times are fractional hours here, unlike the whole seconds of the other records:
// 5400 seconds of running is 1.5 in run_hours.
struct OeeDailyTrend {
  std::string date{};
  double availability = 0.0;
  std::optional<double> performance{};
  double quality_rate = 0.0;
  double oee = 0.0;
  double run_hours = 0.0;
  double alarm_hours = 0.0;
  double actual_output = 0.0;
  double planned_output = 0.0;

  friend bool operator==(const OeeDailyTrend&, const OeeDailyTrend&) = default;
};

// One stretch of time an equipment spent in one status.
struct OeeSegment {
  // Still takes part in the defaulted comparison: two segments that print the same JSON are
  // unequal when their ids differ.
  std::int64_t id = 0;  // the stored row, for matching; not written
  std::string equipment_id{};
  std::string screen_id{};
  std::string unit_id{};
  std::string device_name{};
  std::string status{};
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string start_time{};  // local time texts of the two instants
  std::string end_time{};
  std::int64_t duration_sec = 0;
  std::string shift_date{};
  std::string shift_id{};
  std::string shift_name{};

  friend bool operator==(const OeeSegment&, const OeeSegment&) = default;
};

// The lists keep the order in which they were filled and compare element by element, so the same
// rows in another order make two summaries unequal. Default-constructed, it is an empty answer
// with zeroed totals.
struct OeeSummary {
  std::string date{};
  std::string shift_id{};
  std::string shift_name{};
  std::string screen_id{};  // "all" without a screen filter
  std::vector<ShiftDef> shifts{};
  OeeOverview overview{};
  std::vector<OeeEquipmentStat> equipments{};
  std::vector<OeeDailyTrend> daily_trend{};
  std::vector<OeeSegment> recent_segments{};
  bool read_only = true;

  friend bool operator==(const OeeSummary&, const OeeSummary&) = default;
};

// Every member of these records is always written, the optional ratios as null.
constexpr auto record_table(std::type_identity<OeeOverview>) {
  namespace r = quarn_core::record;
  using W = quarn_core::record::Write;
  using R = OeeOverview;
  // Each entry pairs a key text with a member pointer. The compiler cannot notice a wrong pointer
  // of the same type: total_run_sec and total_stop_sec could be swapped and still build. Renaming
  // a member leaves its JSON key as it was, because the key is a text of its own.
  return r::table<R>("OeeOverview", r::required("equipment_count", &R::equipment_count),
                     r::required("running_now", &R::running_now),
                     r::required("alarm_now", &R::alarm_now),
                     r::required("availability", &R::availability),
                     r::optional("performance", &R::performance).write(W::always),
                     r::required("quality_rate", &R::quality_rate), r::required("oee", &R::oee),
                     r::optional("achievement_rate", &R::achievement_rate).write(W::always),
                     r::required("total_run_sec", &R::total_run_sec),
                     r::required("total_stop_sec", &R::total_stop_sec),
                     r::required("total_alarm_sec", &R::total_alarm_sec),
                     r::required("total_output", &R::total_output),
                     r::required("total_planned_output", &R::total_planned_output));
}

constexpr auto record_table(std::type_identity<OeeEquipmentStat>) {
  namespace r = quarn_core::record;
  using W = quarn_core::record::Write;
  using R = OeeEquipmentStat;
  // The order of the entries does not decide the printed order, which goes by key:
  // "achievement_rate" is listed last here and yet prints before "actual_output".
  return r::table<R>(
      "OeeEquipmentStat", r::required("equipment_id", &R::equipment_id),
      r::required("screen_id", &R::screen_id), r::required("unit_id", &R::unit_id),
      r::required("device_name", &R::device_name), r::required("shift_date", &R::shift_date),
      r::required("shift_id", &R::shift_id), r::required("shift_name", &R::shift_name),
      r::required("current_status", &R::current_status), r::required("run_sec", &R::run_sec),
      r::required("stop_sec", &R::stop_sec), r::required("alarm_sec", &R::alarm_sec),
      r::required("standby_sec", &R::standby_sec),
      r::required("changeover_sec", &R::changeover_sec), r::required("maint_sec", &R::maint_sec),
      r::required("offline_sec", &R::offline_sec), r::required("total_sec", &R::total_sec),
      r::required("alarm_count", &R::alarm_count),
      r::required("planned_run_sec", &R::planned_run_sec),
      r::required("planned_output", &R::planned_output),
      r::required("actual_output", &R::actual_output),
      r::required("reject_output", &R::reject_output), r::required("good_output", &R::good_output),
      r::required("ideal_cycle_sec", &R::ideal_cycle_sec),
      r::required("has_output_counter", &R::has_output_counter),
      r::required("availability", &R::availability),
      r::optional("performance", &R::performance).write(W::always),
      r::required("quality_rate", &R::quality_rate), r::required("oee", &R::oee),
      r::optional("achievement_rate", &R::achievement_rate).write(W::always));
}

constexpr auto record_table(std::type_identity<OeeDailyTrend>) {
  namespace r = quarn_core::record;
  using W = quarn_core::record::Write;
  using R = OeeDailyTrend;
  // With the null written out, a day without a performance ratio has the same keys as its
  // neighbours, so a reader can tell a gap from a misspelt key.
  return r::table<R>(
      "OeeDailyTrend", r::required("date", &R::date), r::required("availability", &R::availability),
      r::optional("performance", &R::performance).write(W::always),
      r::required("quality_rate", &R::quality_rate), r::required("oee", &R::oee),
      r::required("run_hours", &R::run_hours), r::required("alarm_hours", &R::alarm_hours),
      r::required("actual_output", &R::actual_output),
      r::required("planned_output", &R::planned_output));
}

constexpr auto record_table(std::type_identity<OeeSegment>) {
  namespace r = quarn_core::record;
  using R = OeeSegment;
  // Leaving `id` out of this list is what keeps it from the JSON. A new member of OeeSegment
  // likewise stays unsent until it gets an entry here.
  return r::table<R>(
      "OeeSegment", r::required("equipment_id", &R::equipment_id),
      r::required("screen_id", &R::screen_id), r::required("unit_id", &R::unit_id),
      r::required("device_name", &R::device_name), r::required("status", &R::status),
      r::required("start_ms", &R::start_ms), r::required("end_ms", &R::end_ms),
      r::required("start_time", &R::start_time), r::required("end_time", &R::end_time),
      r::required("duration_sec", &R::duration_sec), r::required("shift_date", &R::shift_date),
      r::required("shift_id", &R::shift_id), r::required("shift_name", &R::shift_name));
}

constexpr auto record_table(std::type_identity<OeeSummary>) {
  namespace r = quarn_core::record;
  using R = OeeSummary;
  // The nested records are written through their own tables, so a key added to one of those shows
  // up inside this object without a change here.
  return r::table<R>(
      "OeeSummary", r::required("date", &R::date), r::required("shift_id", &R::shift_id),
      r::required("shift_name", &R::shift_name), r::required("screen_id", &R::screen_id),
      r::required("shifts", &R::shifts), r::required("overview", &R::overview),
      r::required("equipments", &R::equipments), r::required("daily_trend", &R::daily_trend),
      r::required("recent_segments", &R::recent_segments), r::required("read_only", &R::read_only));
}

}  // namespace quarn_history::oee_store
