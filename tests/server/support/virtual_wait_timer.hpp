#pragma once
// The collection loop's waits in virtual time: a wait ends once the test has
// moved the manual clock past its deadline, so loop tests never sleep.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "server/runtime/channel_runtime.hpp"
#include "core/async/wait_timer.hpp"
#include "support/manual_clock.hpp"

namespace halvane_test {

class VirtualWaitTimer final : public quarn_core::WaitTimer {
 public:
  explicit VirtualWaitTimer(ManualClock& clock);
  ~VirtualWaitTimer() override;

  quarn_core::Async<void> wait(std::chrono::milliseconds duration) const override;

  // Moves the clock and ends the waits whose deadline it reached.
  void advance(std::chrono::milliseconds by) const;
  // Waits begun so far, and the deadline of the one pending now, if any.
  [[nodiscard]] std::uint64_t waits_begun() const;
  [[nodiscard]] std::optional<halvane::runtime::MonoTime> pending() const;

  struct State;

 private:
  ManualClock& clock_;
  std::shared_ptr<State> state_;
};

}  // namespace halvane_test
