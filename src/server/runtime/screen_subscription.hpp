#pragma once
// Who watches a screen live: the count of open sessions per screen, which
// makes the pass read the screen's page-driven tags, and the channel by which
// every pass publishes the screen's snapshot to those sessions.

#include <memory>
#include <string>
#include <string_view>

#include "collect/realtime/screen_live.hpp"
#include "server/runtime/live_channel.hpp"

namespace halvane::runtime {

struct CollectRuntime;

// One open session of a screen, counted from its making until it is dropped,
// also when the session's task is cancelled.
class ScreenSubscription {
 public:
  ScreenSubscription(ScreenSubscription&&) noexcept = default;
  ScreenSubscription& operator=(ScreenSubscription&&) = delete;
  ScreenSubscription(const ScreenSubscription&) = delete;
  ScreenSubscription& operator=(const ScreenSubscription&) = delete;
  ~ScreenSubscription();

  [[nodiscard]] const std::string& screen_id() const { return screen_id_; }
  // Every snapshot published for the screen since the subscription began.
  [[nodiscard]] LiveReceiver& receiver() { return receiver_; }

 private:
  friend ScreenSubscription subscribe_screen(std::shared_ptr<CollectRuntime> runtime,
                                             std::string screen_id);
  ScreenSubscription(std::string screen_id, std::shared_ptr<CollectRuntime> runtime,
                     LiveReceiver receiver)
      : screen_id_(std::move(screen_id)),
        runtime_(std::move(runtime)),
        receiver_(std::move(receiver)) {}

  std::string screen_id_;
  std::shared_ptr<CollectRuntime> runtime_;  // none once moved from
  LiveReceiver receiver_;
};

// Subscribes to the screen's channel (made when missing), then counts the
// session; the first session of a screen is logged and wakes the loop.
[[nodiscard]] ScreenSubscription subscribe_screen(std::shared_ptr<CollectRuntime> runtime,
                                                  std::string screen_id);

// Uncounts a session of `screen_id`; the last one is logged and wakes the loop.
// Nothing happens when the screen has no count.
void release_screen_subscription(CollectRuntime& runtime, std::string_view screen_id);

// Publishes a copy of `snapshot` to the screen's sessions without waiting for
// any of them; nothing happens for a screen that never had a session.
void broadcast_changes(CollectRuntime& runtime, std::string_view screen_id,
                       const quarn_collect::realtime::ScreenLive& snapshot);
// The same sharing `snapshot` instead of copying it.
void broadcast_changes(CollectRuntime& runtime, std::string_view screen_id,
                       std::shared_ptr<const quarn_collect::realtime::ScreenLive> snapshot);

}  // namespace halvane::runtime
