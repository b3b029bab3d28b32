/*
 * Lets one side signal that something changed while coroutines on other threads sleep until it
 * does. Sender and receivers share a state whose mutex guards the generation, the receiver count
 * and the parked waiters. Notifying raises the number and empties the waiter list in one locked
 * step.
 */
#include "core/async/wake_watch.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "core/async/waiter_list.hpp"

namespace quarn_core {

struct WakeSender::State {
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::size_t receivers = 0;
  WaiterList waiting;
};

WakeSender::WakeSender() : state_(std::make_shared<State>()) {}

void WakeSender::notify() const {
  std::vector<WaiterList::Resume> wake;
  {
    const std::lock_guard lock(state_->mutex);
    ++state_->generation;
    wake = state_->waiting.take_all();
  }
  // Each entry posts to its waiter's executor, which needs no lock here.
  for (auto& resume : wake) resume();
}

std::uint64_t WakeSender::generation() const {
  const std::lock_guard lock(state_->mutex);
  return state_->generation;
}

std::size_t WakeSender::receiver_count() const {
  const std::lock_guard lock(state_->mutex);
  return state_->receivers;
}

WakeReceiver WakeSender::subscribe() const {
  const std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return WakeReceiver(state_, state_->generation);
}

WakeReceiver::WakeReceiver(std::shared_ptr<WakeSender::State> state, std::uint64_t seen)
    : state_(std::move(state)), seen_(seen) {}

WakeReceiver::WakeReceiver(WakeReceiver&& other) noexcept
    : state_(std::move(other.state_)), seen_(other.seen_) {}

WakeReceiver& WakeReceiver::operator=(WakeReceiver&& other) noexcept {
  if (this != &other) {
    // The temporary takes the old state, so its destructor lowers the old sender's receiver count.
    WakeReceiver gone(std::move(*this));
    state_ = std::move(other.state_);
    seen_ = other.seen_;
  }
  return *this;
}

WakeReceiver::~WakeReceiver() {
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  --state_->receivers;
}

Async<void> WakeReceiver::changed() {
  // A wake proves nothing by itself, so the next round compares again under the mutex. With 3 seen
  // and 6 current, one call returns and marks 6.
  for (;;) {
    bool moved = false;
    co_await suspend_on(state_, state_->mutex, state_->waiting, [&] {
      if (state_->generation == seen_) return false;
      seen_ = state_->generation;
      moved = true;
      return true;
    });
    if (moved) co_return;
  }
}

}  // namespace quarn_core
