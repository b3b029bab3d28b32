#pragma once
// One read of one channel for a list of tag names: the simulator answers
// from the tag table, a gateway channel through its cached client, a driver
// plugin through the plugin host. Every read that reaches the channel is
// recorded in its live record, and a failure starts a back-off during which
// unforced reads fail at once without asking the device.

#include <span>
#include <string>

#include "collect/driver/driver_error.hpp"
#include "collect/ulto/sample.hpp"
#include "core/channel/config.hpp"
#include "server/runtime/collect_mode_plan.hpp"
#include "server/http/async.hpp"

namespace halvane::runtime {

struct CollectRuntime;

// Tag definitions by name, as the planner indexes them.

// One sample per distinct name, or the channel's one failure (with the retry
// note when it is worth retrying). `force` ignores a running back-off. No
// lock is held while the device is asked; every argument must outlive the
// awaited call.
[[nodiscard]] http::Async<quarn_collect::driver::DriverResult<quarn_collect::ulto::UltoSamples>>
collect_channel(CollectRuntime& runtime, const quarn_core::channel::ChannelConfig& channel,
                std::span<const std::string> names, const TagIndex& tags, bool force);

}  // namespace halvane::runtime
