#pragma once
// The wake-up signal of the collection loop: a generation number that only
// grows. Every notify raises it; a receiver waits until it moves past the
// generation that receiver saw last, so wake-ups that arrive while the loop
// is busy collapse into one.

#include "core/async/async.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quarn_core {

class WakeReceiver;

class WakeSender {
 public:
  WakeSender();

  // Raises the generation and wakes every waiting receiver.
  void notify() const;
  [[nodiscard]] std::uint64_t generation() const;
  [[nodiscard]] std::size_t receiver_count() const;
  // A receiver that has seen the current generation.
  [[nodiscard]] WakeReceiver subscribe() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class WakeReceiver {
 public:
  WakeReceiver(WakeReceiver&&) noexcept;
  WakeReceiver& operator=(WakeReceiver&&) noexcept;
  WakeReceiver(const WakeReceiver&) = delete;
  WakeReceiver& operator=(const WakeReceiver&) = delete;
  ~WakeReceiver();

  // Completes once the generation differs from the one seen last, and marks it
  // seen. A cancelled awaiting task ends with operation_aborted and marks nothing.
  Async<void> changed();
  [[nodiscard]] std::uint64_t seen() const { return seen_; }

 private:
  friend class WakeSender;
  WakeReceiver(std::shared_ptr<WakeSender::State> state, std::uint64_t seen);

  std::shared_ptr<WakeSender::State> state_;
  std::uint64_t seen_;
};

}  // namespace quarn_core
