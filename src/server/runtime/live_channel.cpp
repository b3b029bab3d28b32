#include "server/runtime/live_channel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <map>
#include <utility>
#include <vector>

namespace halvane::runtime {

FrameRoom::~FrameRoom() {
  for (std::size_t i = 0; i < block_count_; ++i) ::operator delete(blocks_[i]);
}

std::string FrameRoom::take_text() {
  const std::lock_guard lock(mutex_);
  std::string out = std::move(text_);
  text_ = std::string();
  out.clear();
  return out;
}

void FrameRoom::give_text(std::string text) {
  const std::lock_guard lock(mutex_);
  if (text.capacity() > text_.capacity()) text_ = std::move(text);
}

void* FrameRoom::take_block(std::size_t bytes) {
  {
    const std::lock_guard lock(mutex_);
    if (bytes == block_bytes_ && block_count_ > 0) return blocks_[--block_count_];
  }
  return ::operator new(bytes);
}

void FrameRoom::give_block(void* block, std::size_t bytes) noexcept {
  {
    const std::lock_guard lock(mutex_);
    if (block_count_ == 0) block_bytes_ = bytes;
    if (bytes == block_bytes_ && block_count_ < kSpareBlocks) {
      blocks_[block_count_++] = block;
      return;
    }
  }
  ::operator delete(block);
}

namespace {

// Takes a frame's storage from its screen's room and gives it back there.
template <class T>
struct RoomAllocator {
  using value_type = T;
  std::shared_ptr<FrameRoom> room;

  explicit RoomAllocator(std::shared_ptr<FrameRoom> r) noexcept : room(std::move(r)) {}
  template <class U>
  RoomAllocator(const RoomAllocator<U>& other) noexcept : room(other.room) {}  // NOLINT: rebinds

  T* allocate(std::size_t n) { return static_cast<T*>(room->take_block(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { room->give_block(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const RoomAllocator<U>& other) const noexcept {
    return room == other.room;
  }
};

}  // namespace

LiveMessage make_frame(std::shared_ptr<const ScreenLive> live, std::shared_ptr<FrameRoom> room) {
  // The allocator's copy in the frame keeps the room alive until its storage is back.
  RoomAllocator<LiveFrame> alloc(room);
  return std::allocate_shared<LiveFrame>(alloc, std::move(live), std::move(room));
}

const std::string& LiveFrame::text() const {
  std::call_once(encoded_, [this] { quarn_collect::realtime::append_live(text_, *live_); });
  return text_;
}

struct LiveSender::State {
  explicit State(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

  // A held message and how many receivers that stood before it have not
  // taken it yet.
  struct Held {
    LiveMessage message;
    std::size_t unread = 0;
  };

  // The next receive of a receiver standing at `next`, if there is one; under the lock.
  std::optional<LiveReceived> next_of(std::uint64_t& next) {
    if (next < first) {
      const std::uint64_t missed = first - next;
      next = first;
      return LiveLagged{missed};
    }
    if (next < end) {
      Held& h = held[next++ - first];
      LiveMessage taken = h.message;
      --h.unread;
      drop_taken();
      return taken;
    }
    if (senders == 0) return LiveEnded{};
    return std::nullopt;
  }

  // A receiver standing at `next` leaves: what it has not taken is no longer
  // owed to it.
  void leave(std::uint64_t next) {
    for (std::uint64_t n = std::max(next, first); n < end; ++n) --held[n - first].unread;
    drop_taken();
  }

  // Messages every receiver has taken go at once: a frame of a large screen
  // is megabytes, and a channel holding the last `capacity` of them would
  // keep them and their snapshots alive for nothing.
  void drop_taken() {
    while (!held.empty() && held.front().unread == 0) {
      held.pop_front();
      ++first;
    }
  }

  // A receive waiting in recv(): the event loop it runs on and the timer it
  // waits on there. The timer is only ever touched on that loop.
  struct Parked {
    boost::asio::any_io_executor loop;
    std::weak_ptr<boost::asio::steady_timer> timer;
  };
  using ParkedMap = std::map<std::uint64_t, Parked>;

  // Wakes the receives taken from `parked` (outside the lock) with one hand-off
  // per event loop, which cancels its receives' timers in one go: they then
  // resume one after the other on that loop. A screen's sessions are spread
  // over every loop; a hand-off per session would cross threads for each.
  static void wake(ParkedMap parked) {
    std::vector<std::pair<boost::asio::any_io_executor,
                          std::vector<std::weak_ptr<boost::asio::steady_timer>>>>
        by_loop;
    for (auto& [id, p] : parked) {
      auto it = std::ranges::find_if(by_loop, [&](const auto& l) { return l.first == p.loop; });
      if (it == by_loop.end()) it = by_loop.insert(by_loop.end(), {p.loop, {}});
      it->second.push_back(std::move(p.timer));
    }
    for (auto& [loop, timers] : by_loop)
      boost::asio::post(loop, [timers = std::move(timers)] {
        for (const auto& weak : timers)
          if (const auto timer = weak.lock()) timer->cancel();
      });
  }

  const std::size_t capacity;
  std::mutex mutex;
  std::deque<Held> held;  // sequence numbers first .. end-1
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  ParkedMap parked;
  std::uint64_t next_park = 0;
};

LiveSender::LiveSender(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

LiveSender::LiveSender(const LiveSender& other) : state_(other.state_) {
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

LiveSender& LiveSender::operator=(const LiveSender& other) {
  if (this != &other) {
    LiveSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

LiveSender::LiveSender(LiveSender&& other) noexcept : state_(std::move(other.state_)) {}

LiveSender& LiveSender::operator=(LiveSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

LiveSender::~LiveSender() { release(); }

void LiveSender::release() {
  if (!state_) return;
  State::ParkedMap wake;
  {
    const std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) wake = std::move(state_->parked);
  }
  State::wake(std::move(wake));
  state_.reset();
}

bool LiveSender::send(LiveMessage message) const {
  State::ParkedMap wake;
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return false;
    state_->held.push_back({std::move(message), state_->receivers});
    ++state_->end;
    if (state_->held.size() > state_->capacity) {
      state_->held.pop_front();
      ++state_->first;
    }
    wake = std::move(state_->parked);
  }
  State::wake(std::move(wake));
  return true;
}

LiveReceiver LiveSender::subscribe() const {
  const std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return LiveReceiver(state_, state_->end);
}

std::size_t LiveSender::receiver_count() const {
  const std::lock_guard lock(state_->mutex);
  return state_->receivers;
}

LiveReceiver::LiveReceiver(std::shared_ptr<LiveSender::State> state, std::uint64_t next)
    : state_(std::move(state)), next_(next) {}

LiveReceiver::LiveReceiver(LiveReceiver&& other) noexcept
    : state_(std::move(other.state_)), next_(other.next_) {}

LiveReceiver& LiveReceiver::operator=(LiveReceiver&& other) noexcept {
  if (this != &other) {
    LiveReceiver gone(std::move(*this));
    state_ = std::move(other.state_);
    next_ = other.next_;
  }
  return *this;
}

LiveReceiver::~LiveReceiver() {
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  --state_->receivers;
  state_->leave(next_);
}

std::optional<LiveReceived> LiveReceiver::try_recv() {
  const std::lock_guard lock(state_->mutex);
  return state_->next_of(next_);
}

quarn_core::Async<LiveReceived> LiveReceiver::recv() {
  namespace asio = boost::asio;
  const auto loop = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<LiveReceived> got;
    std::shared_ptr<asio::steady_timer> timer;
    std::uint64_t id = 0;
    {
      const std::lock_guard lock(state_->mutex);
      got = state_->next_of(next_);
      if (!got) {
        timer = std::make_shared<asio::steady_timer>(loop, asio::steady_timer::time_point::max());
        id = state_->next_park++;
        state_->parked.emplace(id, LiveSender::State::Parked{loop, timer});
      }
    }
    if (got) co_return std::move(*got);
    // Leaves the parked receives however the wait ends, also when the loop
    // destroys this task; a wake that took the entry already finds the timer
    // gone or cancels a wait that has ended.
    struct Leave {
      std::shared_ptr<LiveSender::State> state;
      std::uint64_t id;
      ~Leave() {
        const std::lock_guard lock(state->mutex);
        state->parked.erase(id);
      }
    } leave{state_, id};
    // A wake queued meanwhile runs on this loop only after the wait has begun.
    // Woken or cancelled, the wait ends with an error that means nothing here;
    // a cancelled task ends with operation_aborted at its next wait.
    (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace halvane::runtime
