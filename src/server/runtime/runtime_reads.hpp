#pragma once
// Copies of what the collection runtime holds, each taken under its own lock,
// which is released before the copy is returned. The alarm, history and OEE
// reads are what their endpoints and tools call instead of taking the engine
// locks themselves; they block on files and databases, so a coroutine calls
// them through run_blocking.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "alarm/engine/active_alarm.hpp"
#include "alarm/engine/alarm_history_record.hpp"
#include "alarm/engine/alarm_shelve.hpp"
#include "core/error.hpp"
#include "history/history_store/series.hpp"
#include "history/oee_store/summary.hpp"
#include "server/runtime/collect_mode_plan.hpp"
#include "server/runtime/planned_modes.hpp"
#include "server/runtime/channel_status.hpp"
#include "server/runtime/collect_config.hpp"

namespace halvane::runtime {

struct CollectRuntime;

// The collection settings in force, under the read side of their lock.
[[nodiscard]] CollectConfig collect_config(const CollectRuntime& runtime);

// The alarms active now, in the engine's order, under the engine's lock;
// none while no engine is installed.
[[nodiscard]] std::vector<quarn_alarm::engine::ActiveAlarm> active_alarms(CollectRuntime& runtime);
// How many alarms are active, without waiting: while a pass evaluates the
// rules (a large project holds the engine for a while), the count as of the
// last evaluation or read. Health asks this on its event loop.
[[nodiscard]] std::size_t active_alarm_count(CollectRuntime& runtime);

// The shelves not yet expired at the runtime clock's now, soonest first.
[[nodiscard]] std::vector<quarn_alarm::engine::AlarmShelve> active_shelves(CollectRuntime& runtime);

// The rows of the alarm history.
[[nodiscard]] std::uint64_t alarm_history_total(CollectRuntime& runtime);

// The history reads of the alarm database kept beside the engine; each call
// holds the engine lock for itself alone. Empty while no engine is installed.
class AlarmStore {
 public:
  explicit AlarmStore(CollectRuntime& runtime) : runtime_(&runtime) {}

  // A page of the history, newest first; both bounds inclusive.
  [[nodiscard]] quarn_core::Result<std::vector<quarn_alarm::engine::AlarmHistoryRecord>>
  query_history_range(std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms,
                      std::int64_t limit, std::int64_t offset) const;
  [[nodiscard]] std::uint64_t history_total() const;

 private:
  CollectRuntime* runtime_;
};

// The runtime must outlive the handle.
[[nodiscard]] AlarmStore alarm_store(CollectRuntime& runtime);

// The equipment dashboard of a date, shift and screen (each none for the
// engine's default) over the OEE configuration reloaded now, or over the
// default shifts and no equipment when it never read.
[[nodiscard]] quarn_core::Result<quarn_history::oee_store::OeeSummary> oee_dashboard(
    CollectRuntime& runtime, const std::optional<std::string>& date,
    const std::optional<std::string>& shift_id, const std::optional<std::string>& screen_id);

// One series per non-blank name, trimmed, in the order given (repeats
// included), labelled by the tag's description (else the name) with its unit
// and finite limits; a name the tag table lacks keeps its name and no unit.
// The first engine error drops every series; an unreadable tag table counts
// as empty.
[[nodiscard]] quarn_core::Result<std::vector<quarn_history::history_store::HistorySeries>>
query_history(CollectRuntime& runtime, const std::vector<std::string>& names, std::int64_t start_ms,
              std::int64_t end_ms, std::uint64_t max_points);

// The planner over the project as it is now: the settings in force, the tag
// table and all screens (each empty when it does not load) and the three
// reloaded configurations, planned again only when one of them changed. Open
// screens play no part.
[[nodiscard]] CollectModePlan collect_mode_plan(CollectRuntime& runtime);

// One status per channel in force, in channel order: what the channel is from
// the settings, the live figures from its record, and how many tags the plan
// reads through it in each mode. The status lock is held only while the list
// is built, after the plan.
[[nodiscard]] std::vector<ChannelStatus> channel_list(CollectRuntime& runtime);
// The same with a plan the caller already holds, so nothing is read from disk.
[[nodiscard]] std::vector<ChannelStatus> channel_list(CollectRuntime& runtime,
                                                      const CollectModePlan& plan);
[[nodiscard]] std::vector<ChannelStatus> channel_list(CollectRuntime& runtime,
                                                      const PlannedModes& modes);

// The ids of the screens with at least one open live subscription, in byte
// order.
[[nodiscard]] std::set<std::string> active_subscriptions(CollectRuntime& runtime);

}  // namespace halvane::runtime
