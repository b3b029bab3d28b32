#pragma once
// How the collection loop waits out its tick: on the steady clock in the
// program, on a clock moved by hand in tests.

#include <chrono>

#include "core/async/async.hpp"

namespace quarn_core {

class WaitTimer {
 public:
  virtual ~WaitTimer() = default;
  // Completes once `duration` has passed. A cancelled awaiting task ends with
  // operation_aborted.
  virtual Async<void> wait(std::chrono::milliseconds duration) const = 0;
};

// Waits on an Asio steady timer.
[[nodiscard]] const WaitTimer& steady_wait_timer();

}  // namespace quarn_core
