/*
 * Drives collection as an endless coroutine: a full pass once, then rounds of working out a wait,
 * sleeping and polling. Each round takes the config afresh and copies the due times out of the
 * shared channel records. The wait is worked out from these and a given moment, so that step needs
 * neither lock nor clock.
 */
#include "server/runtime/collect_loop.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "server/logging/init.hpp"
#include "server/runtime/collect_now.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "core/async/wait_timer.hpp"

namespace halvane::runtime {

namespace {

using quarn_core::channel::ChannelKind;
using std::chrono::milliseconds;

bool counts_for_due(const ChannelConfig& channel) {
  return channel.enabled && channel.kind != ChannelKind::sim;
}

}  // namespace

// Clamps as an unsigned number, so a huge interval is cut before it becomes a signed count. 20
// gives 100 ms, 5000 stays, 90000 gives 60000 ms.
milliseconds loop_tick(const CollectConfig& config) {
  const auto ms =
      std::clamp<std::uint64_t>(config.poll_interval_ms, kMinTick.count(), kMaxTick.count());
  return milliseconds(static_cast<milliseconds::rep>(ms));
}

DueTimes due_times(CollectRuntime& runtime, const CollectConfig& config) {
  DueTimes out;
  const auto channels = config.effective_channels();
  if (!std::ranges::any_of(channels, counts_for_due)) return out;
  // The guard is held until the return, so the copies belong to one moment and loop_wait can use
  // them unlocked.
  const auto status = runtime.channel_status.lock();
  for (const ChannelConfig& channel : channels) {
    if (!counts_for_due(channel)) continue;
    const auto it = status->find(channel.id);
    if (it != status->end()) out.emplace(channel.id, it->second.bucket_due);
  }
  return out;
}

milliseconds loop_wait(const CollectConfig& config, const DueTimes& due, MonoTime now) {
  const milliseconds tick = loop_tick(config);
  std::optional<MonoTime> earliest;
  for (const ChannelConfig& channel : config.effective_channels()) {
    if (!counts_for_due(channel)) continue;
    const auto it = due.find(channel.id);
    if (it == due.end()) continue;
    for (const auto& [tag, at] : it->second) {
      if (!earliest || at < *earliest) earliest = at;
    }
  }
  if (!earliest) return tick;
  // Not zero: a tag that stays overdue then costs a pass about every 100 ms instead of a busy
  // loop.
  if (*earliest <= now) return kMinDueWait;
  // Rounded up, so that the pass after the wait finds the tag due.
  const auto remaining = std::chrono::ceil<milliseconds>(*earliest - now);
  // With a tick of 1000 ms, a tag due in 250.3 ms gives 251, one due in 30 ms gives 100 and one
  // due in 5 s gives 1000. The inner max keeps the upper bound from falling below the lower one,
  // which std::clamp does not allow.
  return std::clamp(remaining, kMinDueWait, std::max(tick, kMinDueWait));
}

void notify_config_changed(CollectRuntime& runtime) { runtime.wake.notify(); }

quarn_core::Async<void> request_collect(std::shared_ptr<CollectRuntime> runtime) {
  if (runtime->alarms_evaluated.load()) co_return;
  co_await collect_now(*runtime);
}

quarn_core::Async<void> collect_loop(std::shared_ptr<CollectRuntime> runtime, quarn_core::WakeReceiver wake) {
  co_await collect_loop(std::move(runtime), std::move(wake), quarn_core::steady_wait_timer());
}

quarn_core::Async<void> collect_loop(std::shared_ptr<CollectRuntime> runtime, quarn_core::WakeReceiver wake,
                                     const quarn_core::WaitTimer& timer) {
  using boost::asio::experimental::awaitable_operators::operator||;
  co_await collect_now(*runtime);
  for (;;) {
    const CollectConfig config = collect_config(*runtime);
    const milliseconds wait =
        loop_wait(config, due_times(*runtime, config), runtime->clock.monotonic());
    // The timer that loses the race is dropped with its task.
    const auto woken = co_await (timer.wait(wait) || wake.changed());
    // Index 1 is the second operand, the wake. It only adds a log line; the pass below runs after
    // a timeout as well.
    if (woken.index() == 1) {
      logging::logger("halvane::runtime")
          .debug("采集循环收到配置/订阅更新唤醒，立即执行一拍分桶调度");
    }
    co_await poll_screens(*runtime);
  }
}

}  // namespace halvane::runtime
