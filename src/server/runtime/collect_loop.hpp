#pragma once
// The collection loop: one pass at start-up, then one per tick, earlier when
// some tag falls due, and at once when woken.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "collect/realtime/collect_config.hpp"
#include "server/http/async.hpp"
#include "server/runtime/channel_runtime.hpp"
#include "core/async/wake_watch.hpp"

namespace quarn_core {
class WaitTimer;
}

namespace halvane::runtime {

struct CollectRuntime;
using quarn_core::WaitTimer;

using quarn_collect::realtime::CollectConfig;

// Bounds of the tick, and the shortest wait that due times can ask for.
inline constexpr std::chrono::milliseconds kMinTick{100};
inline constexpr std::chrono::milliseconds kMaxTick{60000};
inline constexpr std::chrono::milliseconds kMinDueWait{100};

// Channel id to the due times of its tags.
using DueTimes = std::map<std::string, std::map<std::string, MonoTime, std::less<>>, std::less<>>;

// `poll_interval_ms` brought into the tick bounds.
[[nodiscard]] std::chrono::milliseconds loop_tick(const CollectConfig& config);

// The due times of the enabled non-simulator channels of `config` that have a
// record, copied under the channel_status lock; nothing is locked without such
// a channel.
[[nodiscard]] DueTimes due_times(CollectRuntime& runtime, const CollectConfig& config);

// How long the loop waits before its next pass: the time to the earliest due
// time of an enabled non-simulator channel, a passed one counting as none,
// kept between kMinDueWait and the tick; the tick when no such time exists.
[[nodiscard]] std::chrono::milliseconds loop_wait(const CollectConfig& config, const DueTimes& due,
                                                  MonoTime now);

// Wakes the loop for a pass at once. Without a loop listening it does nothing:
// the loop's first pass covers that time.
void notify_config_changed(CollectRuntime& runtime);

// A whole collection before the first alarm evaluation, so that a reader of
// collected data sees some; nothing once alarms have been evaluated.
quarn_core::Async<void> request_collect(std::shared_ptr<CollectRuntime> runtime);

// Runs until its task is aborted: the first pass, then a scheduled pass after
// every wait, a wait cut short by a wake.
quarn_core::Async<void> collect_loop(std::shared_ptr<CollectRuntime> runtime, quarn_core::WakeReceiver wake);
// The same with its waits on `timer`, which must outlive the loop.
quarn_core::Async<void> collect_loop(std::shared_ptr<CollectRuntime> runtime, quarn_core::WakeReceiver wake,
                                     const quarn_core::WaitTimer& timer);

}  // namespace halvane::runtime
