#pragma once
// Counting semaphore and mutual-exclusion lock for coroutines. Waiters are
// served in arrival order, and a holder may keep its permit across waits.
// A released permit passes straight to the oldest waiter, so a newcomer can
// never overtake the queue. A semaphore can be closed for good: from then on
// no permit is given out, and the callers still waiting get none either.

#include "core/async/async.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace quarn_core {

class AsyncSemaphore {
 public:
  // Held permit; gives it back when destroyed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    [[nodiscard]] bool held() const { return owner_ != nullptr; }
    void release();

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
    AsyncSemaphore* owner_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits) : free_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for a permit, behind every earlier waiter; none once closed.
  Async<std::optional<Permit>> acquire();
  // A permit when one is free, nobody waits and the semaphore is open.
  [[nodiscard]] std::optional<Permit> try_acquire();

  // Refuses every later request and sends the waiting callers away empty;
  // permits already held stay valid until they are given back.
  void close();
  [[nodiscard]] bool closed() const;

  [[nodiscard]] std::size_t available() const;
  [[nodiscard]] std::size_t waiting() const;

 private:
  void give_back();

  mutable std::mutex mutex_;
  std::size_t free_;
  bool closed_ = false;
  // Each resumes one waiter on its own executor, telling it whether it got a permit.
  std::deque<std::move_only_function<void(bool)>> waiters_;
};

// One holder at a time.
class AsyncMutex {
 public:
  using Guard = AsyncSemaphore::Permit;

  AsyncMutex() = default;

  // Never closed, so the wait always ends with the lock.
  Async<Guard> lock();
  [[nodiscard]] std::optional<Guard> try_lock() { return permits_.try_acquire(); }
  // Callers queued behind the holder.
  [[nodiscard]] std::size_t waiting() const { return permits_.waiting(); }

 private:
  AsyncSemaphore permits_{1};
};

}  // namespace quarn_core
