#pragma once
// One read of one channel for a list of tag names: the simulator answers
// from the tag table, a gateway channel through its cached client, a driver
// plugin through the plugin host. Every read that reaches the channel is
// recorded in its live record, and a failure starts a back-off during which
// unforced reads fail at once without asking the device.

#include <map>
#include <span>
#include <string>
#include <vector>

#include "collect/driver/driver_error.hpp"
#include "collect/ulto/sample.hpp"
#include "core/channel/config.hpp"
#include "core/tag_table/tag_def.hpp"
#include "server/http/async.hpp"

namespace halvane::runtime {

struct CollectRuntime;

// Tag definitions by name.
using TagIndex = std::map<std::string, quarn_core::tag_table::TagDef, std::less<>>;

// The table by name; a later tag of the same name replaces an earlier one.
[[nodiscard]] TagIndex tag_index(const std::vector<quarn_core::tag_table::TagDef>& tags);

// One sample per distinct name, or the channel's one failure (with the retry
// note when it is worth retrying). `force` ignores a running back-off. No
// lock is held while the device is asked; every argument must outlive the
// awaited call.
[[nodiscard]] http::Async<quarn_collect::driver::DriverResult<quarn_collect::ulto::UltoSamples>>
collect_channel(CollectRuntime& runtime, const quarn_core::channel::ChannelConfig& channel,
                std::span<const std::string> names, const TagIndex& tags, bool force);

}  // namespace halvane::runtime
