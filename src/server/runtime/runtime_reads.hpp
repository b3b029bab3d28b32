#pragma once
// Copies of what the collection runtime holds, each taken under its own lock,
// which is released before the copy is returned.

#include <set>
#include <string>
#include <vector>

#include "alarm/engine/active_alarm.hpp"
#include "server/channels/collect_mode_plan.hpp"
#include "server/runtime/channel_status.hpp"
#include "server/runtime/collect_config.hpp"

namespace halvane::runtime {

struct CollectRuntime;

// The collection settings in force, under the read side of their lock.
[[nodiscard]] CollectConfig collect_config(const CollectRuntime& runtime);

// The alarms active now, in the engine's order, under the engine's lock;
// none while no engine is installed.
[[nodiscard]] std::vector<quarn_alarm::engine::ActiveAlarm> active_alarms(CollectRuntime& runtime);

// The planner over the project as it is now: the settings in force, the tag
// table and all screens (each empty when it does not load) and the three
// reloaded configurations. Open screens play no part.
[[nodiscard]] channels::CollectModePlan collect_mode_plan(CollectRuntime& runtime);

// One status per channel in force, in channel order: what the channel is from
// the settings, the live figures from its record, and how many tags the plan
// reads through it in each mode. The status lock is held only while the list
// is built, after the plan.
[[nodiscard]] std::vector<ChannelStatus> channel_list(CollectRuntime& runtime);
// The same with a plan the caller already holds, so nothing is read from disk.
[[nodiscard]] std::vector<ChannelStatus> channel_list(CollectRuntime& runtime,
                                                      const channels::CollectModePlan& plan);

// The ids of the screens with at least one open live subscription, in byte
// order.
[[nodiscard]] std::set<std::string> active_subscriptions(CollectRuntime& runtime);

}  // namespace halvane::runtime
