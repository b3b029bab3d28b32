#pragma once
// Counting semaphore and mutual-exclusion lock for coroutines. Waiters are
// served in arrival order, and a holder may keep its permit across waits.
// A released permit passes straight to the oldest waiter, so a newcomer can
// never overtake the queue.

#include "server/http/async.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace halvane::runtime {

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

  // Waits for a permit, behind every earlier waiter.
  quarn_core::Async<Permit> acquire();
  // A permit when one is free and nobody waits.
  [[nodiscard]] std::optional<Permit> try_acquire();

  [[nodiscard]] std::size_t available() const;
  [[nodiscard]] std::size_t waiting() const;

 private:
  void give_back();

  mutable std::mutex mutex_;
  std::size_t free_;
  // Each resumes one waiter on its own executor.
  std::deque<std::move_only_function<void()>> waiters_;
};

// One holder at a time.
class AsyncMutex {
 public:
  using Guard = AsyncSemaphore::Permit;

  AsyncMutex() = default;

  quarn_core::Async<Guard> lock() { return permits_.acquire(); }
  [[nodiscard]] std::optional<Guard> try_lock() { return permits_.try_acquire(); }
  // Callers queued behind the holder.
  [[nodiscard]] std::size_t waiting() const { return permits_.waiting(); }

 private:
  AsyncSemaphore permits_{1};
};

}  // namespace halvane::runtime
