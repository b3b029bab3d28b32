#pragma once
// Copies of what the collection runtime holds, each taken under its own lock,
// which is released before the copy is returned.

#include <vector>

#include "alarm/engine/active_alarm.hpp"
#include "server/runtime/channel_status.hpp"
#include "server/runtime/collect_config.hpp"

namespace halvane::runtime {

struct CollectRuntime;

// The collection settings in force, under the read side of their lock.
[[nodiscard]] CollectConfig collect_config(const CollectRuntime& runtime);

// The alarms active now, in the engine's order, under the engine's lock;
// none while no engine is installed.
[[nodiscard]] std::vector<quarn_alarm::engine::ActiveAlarm> active_alarms(CollectRuntime& runtime);

// One status per channel in force, in channel order: what the channel is from
// the settings, the live figures from its record under the status lock. The
// per-mode tag counts stay 0 until tags are planned per channel.
[[nodiscard]] std::vector<ChannelStatus> channel_list(CollectRuntime& runtime);

}  // namespace halvane::runtime
