#pragma once
// The live-update channel of one screen: every pass publishes the screen's
// snapshot to every open session of it. Bounded, so that a page that stops
// reading loses old snapshots instead of holding memory or slowing the pass.

#include <array>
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

// What the frames of one screen hand on to the next: the spare text buffer
// (a frame takes it when made and gives its own back once the last reader
// let go of the frame, so that a large screen's megabytes of text are not
// written into fresh pages every pass) and the storage of the frames
// themselves. Frames end on any thread.
class FrameRoom {
 public:
  FrameRoom() = default;
  FrameRoom(const FrameRoom&) = delete;
  FrameRoom& operator=(const FrameRoom&) = delete;
  ~FrameRoom();

  // The spare buffer, emptied, or an empty one.
  [[nodiscard]] std::string take_text();
  // Kept unless a larger spare is already there.
  void give_text(std::string text);
  // Storage of `bytes`, a spare one when there is one of that size.
  [[nodiscard]] void* take_block(std::size_t bytes);
  void give_block(void* block, std::size_t bytes) noexcept;

 private:
  // A frame's storage stays taken until the live endpoint's weak handle of
  // it is replaced by the next pass's: two spares keep a pass from waiting.
  static constexpr std::size_t kSpareBlocks = 2;
  std::mutex mutex_;
  std::string text_;
  std::size_t block_bytes_ = 0;
  std::array<void*, kSpareBlocks> blocks_{};
  std::size_t block_count_ = 0;
};

// One published snapshot, shared by every receiver. Its socket text is
// encoded once, by the first caller of text(): the publishing pass, before
// any session is woken, or the live endpoint for a frame it made.
class LiveFrame {
 public:
  explicit LiveFrame(ScreenLive live)
      : live_(std::make_shared<const ScreenLive>(std::move(live))) {}
  // Shares the snapshot the realtime store holds: no copy per pass.
  explicit LiveFrame(std::shared_ptr<const ScreenLive> live) : live_(std::move(live)) {}
  // The same with its text written into the room's spare buffer, given back
  // when the frame ends.
  LiveFrame(std::shared_ptr<const ScreenLive> live, std::shared_ptr<FrameRoom> room)
      : live_(std::move(live)), text_(room->take_text()), room_(std::move(room)) {}
  LiveFrame(const LiveFrame&) = delete;
  LiveFrame& operator=(const LiveFrame&) = delete;
  ~LiveFrame() {
    if (room_) room_->give_text(std::move(text_));
  }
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
  std::shared_ptr<FrameRoom> room_;
};

using LiveMessage = std::shared_ptr<const LiveFrame>;

// A frame of `live` made in the room's storage, its text in the room's
// spare buffer.
[[nodiscard]] LiveMessage make_frame(std::shared_ptr<const ScreenLive> live,
                                     std::shared_ptr<FrameRoom> room);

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
