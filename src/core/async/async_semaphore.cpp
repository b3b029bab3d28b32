/*
 * Counts permits and queues waiters under one mutex. acquire first tries for a free permit and
 * otherwise queues a callback; give_back passes a released permit to the oldest callback or
 * returns it to free_. Callbacks only post the resumption, so no waiting coroutine continues
 * inside a release or a close.
 */
#include "core/async/async_semaphore.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "core/async/resume_later.hpp"

namespace quarn_core {

namespace asio = boost::asio;

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit already held goes back first, since overwriting owner_ would lose it.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() {
  // owner_ is cleared before the permit goes back, so a second release, or the destructor after
  // one, does nothing.
  if (auto* owner = std::exchange(owner_, nullptr)) owner->give_back();
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  const std::lock_guard lock(mutex_);
  if (closed_ || free_ == 0 || !waiters_.empty()) return std::nullopt;
  --free_;
  return Permit(this);
}

Async<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire() {
  if (auto p = try_acquire()) co_return std::move(*p);
  const bool granted = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this](auto handler) {
        std::unique_lock lock(mutex_);
        // Tested again under the lock that also covers the queueing: a permit given back since
        // try_acquire failed found no waiter, and queueing now could wait for ever.
        if (closed_ || (free_ > 0 && waiters_.empty())) {
          // Closed, or released between the first look and now.
          const bool granted = !closed_;
          if (granted) --free_;
          lock.unlock();
          resume_later_with(std::move(handler), granted);
          return;
        }
        waiters_.emplace_back([h = std::move(handler)](bool granted) mutable {
          resume_later_with(std::move(h), granted);
        });
      },
      asio::use_awaitable);
  if (!granted) co_return std::nullopt;
  // The permit was handed over by give_back().
  co_return Permit(this);
}

void AsyncSemaphore::give_back() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    ++free_;
    return;
  }
  // free_ stays untouched because the permit changes hands: at 0 it remains 0, so try_acquire
  // cannot take it before the waiter resumes.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  next(true);
}

void AsyncSemaphore::close() {
  std::deque<std::move_only_function<void(bool)>> turned_away;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    turned_away.swap(waiters_);
  }
  for (auto& waiter : turned_away) waiter(false);
}

bool AsyncSemaphore::closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

Async<AsyncMutex::Guard> AsyncMutex::lock() {
  co_return std::move(*co_await permits_.acquire());
}

std::size_t AsyncSemaphore::available() const {
  const std::lock_guard lock(mutex_);
  return free_;
}

std::size_t AsyncSemaphore::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace quarn_core
