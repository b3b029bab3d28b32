/*
 * Each struct is plain data paired with a constexpr record_table overload that ties JSON keys to
 * its members. The overload is picked by a std::type_identity tag, which carries the type without
 * a value and lets argument-dependent lookup search the struct's own namespace, so a table belongs
 * beside its struct. Request structs are filled from a query or body before a handler acts; reply
 * structs are filled by the handler and written out last. A new member needs an entry in its table
 * as well, since the struct alone gives it no JSON key.
 */
#pragma once
// The requests and replies of the alarm endpoints. Replies built from a field
// table keep its key order; the device list alone is written in the value
// form, so its keys come out in byte order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "alarm/engine/active_alarm.hpp"
#include "alarm/engine/alarm_history_record.hpp"
#include "alarm/engine/alarm_shelve.hpp"
#include "core/alarm/rule.hpp"
#include "core/json/value.hpp"
#include "core/record/fields.hpp"
#include "server/changes/device_status_changes.hpp"

namespace halvane::alarms_api {

using quarn_alarm::engine::ActiveAlarm;
using quarn_alarm::engine::AlarmHistoryRecord;
using quarn_alarm::engine::AlarmShelve;
using quarn_core::alarm::AlarmRule;

// The query of GET /api/alarms/history; other keys are ignored.
struct AlarmHistoryQuery {
  // Both bounds are optional instead of defaulting to 0, so a query that sends start_ms=0 stays
  // distinct from one that sends no start at all.
  std::optional<std::int64_t> start_ms{};
  std::optional<std::int64_t> end_ms{};
  // The initialisers stand in for keys the query leaves out: offset=200 alone asks for 100 records
  // starting at 200, and an empty query asks for the first 100.
  std::uint64_t limit = 100;
  std::uint64_t offset = 0;
};

constexpr auto record_table(std::type_identity<AlarmHistoryQuery>) {
  namespace r = quarn_core::record;
  using R = AlarmHistoryQuery;
  return r::table<R>("AlarmHistoryQuery", r::optional("start_ms", &R::start_ms),
                     r::optional("end_ms", &R::end_ms), r::defaulted("limit", &R::limit),
                     r::defaulted("offset", &R::offset));
}

// The body of POST /api/alarms/rules/{id}/shelve.
struct ShelveReq {
  std::string shelved_by{};
  std::string reason{};
  // The table marks this key as required, so the 0 is only the value of a freshly made struct and
  // does not stand in for a duration the client forgot to send.
  std::uint32_t duration_min = 0;
};

constexpr auto record_table(std::type_identity<ShelveReq>) {
  namespace r = quarn_core::record;
  using R = ShelveReq;
  // A shelve request may leave out who shelved and why, which leaves those strings empty, but it
  // has to say how long.
  return r::table<R>("ShelveReq", r::defaulted("shelved_by", &R::shelved_by),
                     r::defaulted("reason", &R::reason),
                     r::required("duration_min", &R::duration_min));
}

// The body of PUT /api/alarms/devices/{screen_id}/{unit_id}/status: null and
// a missing tag both mean none; the map may be missing but never null.
struct StatusBindingReq {
  std::optional<std::string> status_tag{};
  std::map<std::string, std::string> status_map{};
};

constexpr auto record_table(std::type_identity<StatusBindingReq>) {
  namespace r = quarn_core::record;
  using R = StatusBindingReq;
  // The two helpers differ on purpose: optional maps null to an empty status_tag, while defaulted
  // lets the map's key be absent and then leaves the map empty.
  return r::table<R>("StatusBindingReq", r::optional("status_tag", &R::status_tag),
                     r::defaulted("status_map", &R::status_map));
}

using changes::DeviceStatusBinding;

// Nested as the summary of ActiveSummary. Every count is a required entry in the table, so a count
// of zero is a value of its own and not a missing key.
struct AlarmCounts {
  std::uint64_t active = 0;
  std::uint64_t unacked = 0;
  std::uint64_t critical = 0;
  std::uint64_t high = 0;
  std::uint64_t medium = 0;
  std::uint64_t low = 0;
  std::uint64_t shelved = 0;  // the shelves listed, not alarms
  std::uint64_t history_total = 0;
  std::uint64_t rule_total = 0;
};

constexpr auto record_table(std::type_identity<AlarmCounts>) {
  namespace r = quarn_core::record;
  using R = AlarmCounts;
  return r::table<R>("AlarmCounts", r::required("active", &R::active),
                     r::required("unacked", &R::unacked), r::required("critical", &R::critical),
                     r::required("high", &R::high), r::required("medium", &R::medium),
                     r::required("low", &R::low), r::required("shelved", &R::shelved),
                     r::required("history_total", &R::history_total),
                     r::required("rule_total", &R::rule_total));
}

// GET /api/alarms/active.
struct ActiveSummary {
  std::vector<ActiveAlarm> alarms{};
  std::vector<AlarmShelve> shelves{};
  AlarmCounts summary{};
  // Sits beside the lists instead of replacing them, so one reply can carry alarms and shelves
  // together with an error text about the rules.
  std::optional<std::string> rules_error{};
  bool read_only = true;
};

constexpr auto record_table(std::type_identity<ActiveSummary>) {
  namespace r = quarn_core::record;
  using R = ActiveSummary;
  return r::table<R>("ActiveSummary", r::required("alarms", &R::alarms),
                     r::required("shelves", &R::shelves), r::required("summary", &R::summary),
                     r::optional("rules_error", &R::rules_error),
                     r::required("read_only", &R::read_only));
}

// GET /api/alarms/history.
struct HistoryPage {
  std::vector<AlarmHistoryRecord> items{};
  // Kept apart from the size of items because items holds one page: with the default limit of 100,
  // a full page alone cannot tell a client whether more records follow.
  std::uint64_t total = 0;
  bool read_only = true;
};

constexpr auto record_table(std::type_identity<HistoryPage>) {
  namespace r = quarn_core::record;
  using R = HistoryPage;
  return r::table<R>("HistoryPage", r::required("items", &R::items),
                     r::required("total", &R::total), r::required("read_only", &R::read_only));
}

struct AckAllReply {
  std::uint64_t acknowledged = 0;
};

constexpr auto record_table(std::type_identity<AckAllReply>) {
  namespace r = quarn_core::record;
  return r::table<AckAllReply>("AckAllReply",
                               r::required("acknowledged", &AckAllReply::acknowledged));
}

struct UnshelveReply {
  // A separate flag lets the reply say that there was nothing to remove while still naming the
  // rule in rule_id.
  bool existed = false;
  std::string rule_id{};
};

constexpr auto record_table(std::type_identity<UnshelveReply>) {
  namespace r = quarn_core::record;
  using R = UnshelveReply;
  return r::table<R>("UnshelveReply", r::required("existed", &R::existed),
                     r::required("rule_id", &R::rule_id));
}

// GET /api/alarms/rules.
struct RuleList {
  std::vector<AlarmRule> rules{};
  std::vector<AlarmShelve> shelves{};
  std::vector<DeviceStatusBinding> devices{};
  // Filled by a call each time a RuleList is made. list_rules does not assign it, so this
  // initialiser is what that endpoint sends; removing it would leave the list empty without any
  // compile error.
  std::vector<std::string> default_suppress_statuses =
      quarn_core::alarm::default_suppress_statuses();
  // Also left untouched by list_rules, so the reply carries true from here.
  bool read_only = true;
};

constexpr auto record_table(std::type_identity<RuleList>) {
  namespace r = quarn_core::record;
  using R = RuleList;
  return r::table<R>("RuleList", r::required("rules", &R::rules),
                     r::required("shelves", &R::shelves), r::required("devices", &R::devices),
                     r::required("default_suppress_statuses", &R::default_suppress_statuses),
                     r::required("read_only", &R::read_only));
}

// seed_rules copies both numbers from the result of the seeding operation, which keeps the reply's
// keys independent of that operation's own type.
struct SeedReply {
  std::uint64_t added = 0;
  std::uint64_t total = 0;
};

constexpr auto record_table(std::type_identity<SeedReply>) {
  namespace r = quarn_core::record;
  using R = SeedReply;
  return r::table<R>("SeedReply", r::required("added", &R::added), r::required("total", &R::total));
}

// GET /api/alarms/devices: each binding in its value form.
struct DeviceList {
  // RuleList holds the same bindings as structs and writes them through their table, so the two
  // endpoints may order a binding's keys differently. Changing this element type to
  // DeviceStatusBinding would change the key order clients of this route see.
  std::vector<quarn_core::json::Value> devices{};
};

constexpr auto record_table(std::type_identity<DeviceList>) {
  namespace r = quarn_core::record;
  return r::table<DeviceList>("DeviceList", r::required("devices", &DeviceList::devices));
}

}  // namespace halvane::alarms_api
