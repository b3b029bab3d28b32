/*
 * Wakes coroutines through a generation counter that a sender shares with its receivers. A
 * notification raises the counter and resumes the parked waiters, and each receiver compares the
 * counter with the value it last saw. A notification sent between two waits is therefore not lost,
 * and several merge into one: a receiver that saw 3 and finds 6 returns once, then waits for 7.
 * One mutex guards the counter, the receiver count and the waiting list.
 */
#include "server/runtime/wake_watch.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "server/runtime/resume_later.hpp"

namespace halvane::runtime {

namespace asio = boost::asio;

struct WakeSender::State {
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::size_t receivers = 0;
  std::vector<std::move_only_function<void()>> waiting;
};

WakeSender::WakeSender() : state_(std::make_shared<State>()) {}

void WakeSender::notify() const {
  std::vector<std::move_only_function<void()>> wake;
  {
    const std::lock_guard lock(state_->mutex);
    ++state_->generation;
    // Taking the whole list under the lock lets each waiter be resumed once, and after the lock is
    // released.
    wake.swap(state_->waiting);
  }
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
  // Starting at the current generation means that notifications sent before subscribing are not
  // reported.
  return WakeReceiver(state_, state_->generation);
}

WakeReceiver::WakeReceiver(std::shared_ptr<WakeSender::State> state, std::uint64_t seen)
    : state_(std::move(state)), seen_(seen) {}

WakeReceiver::WakeReceiver(WakeReceiver&& other) noexcept
    : state_(std::move(other.state_)), seen_(other.seen_) {}

WakeReceiver& WakeReceiver::operator=(WakeReceiver&& other) noexcept {
  if (this != &other) {
    // Takes over the old state so that its destructor lowers that sender's receiver count;
    // overwriting state_ directly would leave the count one too high.
    WakeReceiver gone(std::move(*this));
    state_ = std::move(other.state_);
    seen_ = other.seen_;
  }
  return *this;
}

WakeReceiver::~WakeReceiver() {
  // A moved-from receiver has no state, and its place in the count went with the move.
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  --state_->receivers;
}

quarn_core::Async<void> WakeReceiver::changed() {
  for (;;) {
    {
      const std::lock_guard lock(state_->mutex);
      if (state_->generation != seen_) {
        seen_ = state_->generation;
        co_return;
      }
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          // Checked again under the lock that adds the waiter: a notification sent since the first
          // check has already emptied the list, and this waiter would sleep through it.
          std::unique_lock lock(state_->mutex);
          if (state_->generation != seen_) {
            lock.unlock();
            resume_later(std::move(handler));
            return;
          }
          state_->waiting.emplace_back(
              [h = std::move(handler)]() mutable { resume_later(std::move(h)); });
        },
        asio::use_awaitable);
  }
}

}  // namespace halvane::runtime
