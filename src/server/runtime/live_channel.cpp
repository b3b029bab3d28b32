#include "server/runtime/live_channel.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

#include "core/async/waiter_list.hpp"

namespace halvane::runtime {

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

  const std::size_t capacity;
  std::mutex mutex;
  std::deque<Held> held;  // sequence numbers first .. end-1
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  quarn_core::WaiterList waiting;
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
  std::vector<quarn_core::WaiterList::Resume> wake;
  {
    const std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) wake = state_->waiting.take_all();
  }
  for (auto& resume : wake) resume();
  state_.reset();
}

bool LiveSender::send(LiveMessage message) const {
  std::vector<quarn_core::WaiterList::Resume> wake;
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return false;
    state_->held.push_back({std::move(message), state_->receivers});
    ++state_->end;
    if (state_->held.size() > state_->capacity) {
      state_->held.pop_front();
      ++state_->first;
    }
    wake = state_->waiting.take_all();
  }
  for (auto& resume : wake) resume();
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
  for (;;) {
    std::optional<LiveReceived> got;
    co_await quarn_core::suspend_on(state_, state_->mutex, state_->waiting, [&] {
      got = state_->next_of(next_);
      return got.has_value();
    });
    if (got) co_return std::move(*got);
  }
}

}  // namespace halvane::runtime
