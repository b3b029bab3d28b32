#include "agent/harness/event_queue.hpp"

#include <deque>
#include <mutex>
#include <vector>

#include "core/async/waiter_list.hpp"

namespace quarn_agent::harness {

struct EventSender::State {
  std::mutex mutex;
  std::deque<ChatEvent> events;
  std::size_t senders = 0;
  bool receiving = true;
  quarn_core::WaiterList waiting;

  void wake(std::unique_lock<std::mutex>& lock) {
    std::vector<quarn_core::WaiterList::Resume> wake = waiting.take_all();
    lock.unlock();
    for (auto& resume : wake) resume();
  }
};

std::pair<EventSender, EventReceiver> make_event_queue() {
  auto state = std::make_shared<EventSender::State>();
  state->senders = 1;
  return {EventSender(state), EventReceiver(state)};
}

EventSender::EventSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

EventSender::EventSender(const EventSender& other) : state_(other.state_) {
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

EventSender& EventSender::operator=(const EventSender& other) {
  if (this != &other) {
    EventSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

EventSender::EventSender(EventSender&& other) noexcept : state_(std::move(other.state_)) {}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventSender::~EventSender() { release(); }

void EventSender::release() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  const bool last = --state_->senders == 0;
  if (last)
    state_->wake(lock);
  else
    lock.unlock();
  state_.reset();
}

void EventSender::send(ChatEvent event) const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  if (!state_->receiving) return;
  state_->events.push_back(std::move(event));
  state_->wake(lock);
}

EventReceiver::EventReceiver(std::shared_ptr<EventSender::State> state)
    : state_(std::move(state)) {}

EventReceiver::EventReceiver(EventReceiver&& other) noexcept : state_(std::move(other.state_)) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    EventReceiver gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

EventReceiver::~EventReceiver() {
  if (!state_) return;
  std::deque<ChatEvent> dropped;  // freed outside the lock
  const std::lock_guard lock(state_->mutex);
  state_->receiving = false;
  dropped.swap(state_->events);
}

std::optional<ChatEvent> EventReceiver::try_next() {
  const std::lock_guard lock(state_->mutex);
  if (state_->events.empty()) return std::nullopt;
  std::optional<ChatEvent> out(std::move(state_->events.front()));
  state_->events.pop_front();
  return out;
}

quarn_core::Async<std::optional<ChatEvent>> EventReceiver::next() {
  const std::shared_ptr<EventSender::State> state = state_;
  {
    // Most events are already waiting: no suspension for them.
    const std::lock_guard lock(state->mutex);
    if (!state->events.empty()) {
      std::optional<ChatEvent> out(std::move(state->events.front()));
      state->events.pop_front();
      co_return out;
    }
  }
  for (;;) {
    std::optional<ChatEvent> out;
    bool ended = false;
    co_await quarn_core::suspend_on(state, state->mutex, state->waiting, [&] {
      if (!state->events.empty()) {
        out.emplace(std::move(state->events.front()));
        state->events.pop_front();
        return true;
      }
      if (state->senders == 0) {
        ended = true;
        return true;
      }
      return false;
    });
    if (out || ended) co_return out;
  }
}

}  // namespace quarn_agent::harness
