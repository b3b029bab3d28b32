/*
 * Counts the open sessions of each screen and hands every published snapshot to them through one
 * channel per screen. Subscribing joins the channel, then raises the count; dropping the
 * subscription lowers it, and only the change from none to one or from one to none wakes the
 * collection loop. Publishing looks the channel up, gives up early when nobody listens, and
 * encodes the frame before sending it. Each lock is held for its own short block, never two at
 * once.
 */
#include "server/runtime/screen_subscription.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "server/logging/init.hpp"
#include "server/runtime/collect_loop.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/live_channel.hpp"

namespace halvane::runtime {

// A move leaves the source's runtime_ null, so a session passed from object to object is uncounted
// once, by its last holder.
ScreenSubscription::~ScreenSubscription() {
  if (runtime_) release_screen_subscription(*runtime_, screen_id_);
}

ScreenSubscription subscribe_screen(std::shared_ptr<CollectRuntime> runtime,
                                    std::string screen_id) {
  std::optional<LiveReceiver> receiver;
  {
    auto live = runtime->live.lock();
    auto it = live->find(screen_id);
    if (it == live->end()) it = live->emplace(screen_id, LiveSender(kLiveCapacity)).first;
    receiver.emplace(it->second.subscribe());
  }
  std::uint64_t before = 0;
  {
    auto counts = runtime->subscriptions.lock();
    // A missing entry starts at 0: the first session reads 0 and wakes the loop, a second reads 1
    // and does not.
    before = (*counts)[screen_id]++;
  }
  if (before == 0) {
    logging::logger("halvane::runtime").debug("画面 {} 进入活跃态，立刻唤醒按页采集", screen_id);
    notify_config_changed(*runtime);
  }
  return {std::move(screen_id), std::move(runtime), std::move(*receiver)};
}

void release_screen_subscription(CollectRuntime& runtime, std::string_view screen_id) {
  {
    auto counts = runtime.subscriptions.lock();
    const auto it = counts->find(std::string(screen_id));
    if (it == counts->end()) return;
    if (it->second > 1) {
      --it->second;
      return;
    }
    // The entry goes instead of staying at 0, so a screen has a key here only while it is watched.
    counts->erase(it);
  }
  logging::logger("halvane::runtime")
      .debug("画面 {} 所有订阅已断开，毫秒级释放按页采集", screen_id);
  notify_config_changed(runtime);
}

namespace {

std::optional<LiveSender> listened_sender(CollectRuntime& runtime, std::string_view screen_id) {
  std::optional<LiveSender> sender;
  {
    auto live = runtime.live.lock();
    const auto it = live->find(screen_id);
    if (it == live->end()) return std::nullopt;
    // Copied so that the caller encodes and sends with the channel map unlocked.
    sender.emplace(it->second);
  }
  // A channel nobody listens to drops the message; copying first would waste the copy.
  if (sender->receiver_count() == 0) return std::nullopt;
  return sender;
}

}  // namespace

void broadcast_changes(CollectRuntime& runtime, std::string_view screen_id,
                       const quarn_collect::realtime::ScreenLive& snapshot) {
  auto sender = listened_sender(runtime, screen_id);
  if (!sender) return;
  auto frame = std::make_shared<const LiveFrame>(snapshot);
  (void)frame->text();  // off the event loops, as below
  sender->send(std::move(frame));
}

void broadcast_changes(CollectRuntime& runtime, std::string_view screen_id,
                       std::shared_ptr<const quarn_collect::realtime::ScreenLive> snapshot) {
  auto sender = listened_sender(runtime, screen_id);
  if (!sender) return;
  std::shared_ptr<FrameRoom> room;
  {
    const auto texts = runtime.live_texts.lock();
    auto it = texts->find(screen_id);
    if (it == texts->end())
      it = texts->emplace(std::string(screen_id), CollectRuntime::LiveText{}).first;
    if (!it->second.room) it->second.room = std::make_shared<FrameRoom>();
    room = it->second.room;
  }
  LiveMessage frame = make_frame(std::move(snapshot), std::move(room));
  // Encoded here, on the pass's thread: the first session to send it would
  // encode it on its event loop while the sessions of every other loop wait.
  (void)frame->text();
  {
    // The live endpoint takes this frame's encoding while the sessions hold it.
    const auto texts = runtime.live_texts.lock();
    // Looked up again because the lock was released while encoding, and remove_screen_state may
    // have erased the entry meanwhile. An entry made here has no room; the next publication adds
    // one.
    const auto it = texts->find(screen_id);
    if (it != texts->end())
      it->second.sent = frame;
    else
      texts->emplace(std::string(screen_id), CollectRuntime::LiveText{.sent = frame});
  }
  sender->send(std::move(frame));
}

}  // namespace halvane::runtime
