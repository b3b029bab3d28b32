#pragma once
// The live-update channel of one screen: every pass publishes the screen's
// snapshot to every open session of it. Bounded, so that a page that stops
// reading loses old snapshots instead of holding memory or slowing the pass.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "collect/realtime/screen_live.hpp"
#include "core/async/async.hpp"
#include "server/http/sealed_body.hpp"

namespace halvane::runtime {

using quarn_collect::realtime::ScreenLive;

// Messages a receiver may hold before the oldest are dropped.
inline constexpr std::size_t kLiveCapacity = 16;

// One published snapshot, shared by every receiver. Its socket text is
// encoded once, by the first caller of text(): the publishing pass, before
// any session is woken, or the live endpoint for a frame it made.
class LiveFrame {
 public:
  explicit LiveFrame(ScreenLive live)
      : live_(std::make_shared<const ScreenLive>(std::move(live))) {}
  // Shares the snapshot the realtime store holds: no copy per pass.
  explicit LiveFrame(std::shared_ptr<const ScreenLive> live) : live_(std::move(live)) {}
  [[nodiscard]] const ScreenLive& live() const { return *live_; }
  [[nodiscard]] const std::shared_ptr<const ScreenLive>& shared_live() const { return live_; }
  // The compact JSON of the snapshot.
  [[nodiscard]] const std::string& text() const;
  // The text again in a sealed file that the live endpoint's replies send
  // from, made by the first call; null where the system gives none.
  [[nodiscard]] const http::SealedBody* text_file() const;

 private:
  std::shared_ptr<const ScreenLive> live_;
  mutable std::once_flag encoded_;
  mutable std::string text_;
  mutable std::once_flag filed_;
  mutable std::unique_ptr<const http::SealedBody> file_;
};

using LiveMessage = std::shared_ptr<const LiveFrame>;

// The receiver fell behind: this many messages were dropped before the oldest
// one still held.
struct LiveLagged {
  std::uint64_t missed = 0;
};
// No sender is left and every held message has been received.
struct LiveEnded {};

using LiveReceived = std::variant<LiveMessage, LiveLagged, LiveEnded>;

class LiveReceiver;

// A handle of the sending side; copies are further senders of the same channel.
class LiveSender {
 public:
  // A new channel holding up to `capacity` messages per receiver.
  explicit LiveSender(std::size_t capacity = kLiveCapacity);
  LiveSender(const LiveSender& other);
  LiveSender& operator=(const LiveSender& other);
  LiveSender(LiveSender&& other) noexcept;
  LiveSender& operator=(LiveSender&& other) noexcept;
  ~LiveSender();

  // Never waits. False when the channel has no receiver, and the message is dropped.
  bool send(LiveMessage message) const;
  // A receiver of every message sent from now on.
  [[nodiscard]] LiveReceiver subscribe() const;
  [[nodiscard]] std::size_t receiver_count() const;

  struct State;

 private:
  void release();
  std::shared_ptr<State> state_;
};

class LiveReceiver {
 public:
  LiveReceiver(LiveReceiver&& other) noexcept;
  LiveReceiver& operator=(LiveReceiver&& other) noexcept;
  LiveReceiver(const LiveReceiver&) = delete;
  LiveReceiver& operator=(const LiveReceiver&) = delete;
  ~LiveReceiver();

  // The next message, a lag report or the end; waits while there is none. A
  // cancelled awaiting task ends with operation_aborted. Awaited on an
  // executor run by one thread (an event loop): the wake is posted there and
  // must not run before the wait has begun.
  quarn_core::Async<LiveReceived> recv();
  // As recv, but none instead of waiting.
  std::optional<LiveReceived> try_recv();

 private:
  friend class LiveSender;
  LiveReceiver(std::shared_ptr<LiveSender::State> state, std::uint64_t next);

  std::shared_ptr<LiveSender::State> state_;
  std::uint64_t next_;  // sequence number of the next message to receive
};

}  // namespace halvane::runtime
