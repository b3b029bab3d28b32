/*
 * Makes coroutine waits end by a manual clock instead of by real time. wait() fixes its deadline
 * from the clock and suspends in a shared waiter list; advance() moves the clock, empties that
 * list and resumes everyone in it, and each wait then checks its own deadline. One mutex guards
 * the list, the counters and the clock's move.
 */
#include "server/support/virtual_wait_timer.hpp"

#include <mutex>
#include <vector>

#include "core/async/waiter_list.hpp"

namespace halvane_test {

using halvane::runtime::MonoTime;
using quarn_core::WaiterList;

struct VirtualWaitTimer::State {
  std::mutex mutex;
  quarn_core::WaiterList waiting;
  std::uint64_t begun = 0;
  std::optional<MonoTime> pending;
};

VirtualWaitTimer::VirtualWaitTimer(ManualClock& clock)
    : clock_(clock), state_(std::make_shared<State>()) {}

VirtualWaitTimer::~VirtualWaitTimer() = default;

quarn_core::Async<void> VirtualWaitTimer::wait(std::chrono::milliseconds duration) const {
  const MonoTime deadline = clock_.monotonic() + duration;
  // The coroutine holds its own share of the state, which therefore outlives a timer destroyed
  // while the wait is suspended.
  auto state = state_;
  {
    const std::lock_guard lock(state->mutex);
    ++state->begun;
    state->pending = deadline;
  }
  // Also when the wait is cancelled.
  struct Done {
    State& s;
    ~Done() {
      const std::lock_guard lock(s.mutex);
      s.pending.reset();
    }
  } done{*state};
  // advance() wakes every waiter, whatever its deadline: a 50 ms wait woken by a 10 ms step finds
  // the deadline not reached and suspends again.
  for (;;) {
    bool reached = false;
    co_await quarn_core::suspend_on(state, state->mutex, state->waiting, [&] {
      reached = clock_.monotonic() >= deadline;
      return reached;
    });
    if (reached) co_return;
  }
}

void VirtualWaitTimer::advance(std::chrono::milliseconds by) const {
  std::vector<quarn_core::WaiterList::Resume> wake;
  {
    const std::lock_guard lock(state_->mutex);
    clock_.advance(by);
    wake = state_->waiting.take_all();
  }
  // Resumed after the lock is released, since a resumed wait takes the same mutex again.
  for (auto& resume : wake) resume();
}

std::uint64_t VirtualWaitTimer::waits_begun() const {
  const std::lock_guard lock(state_->mutex);
  return state_->begun;
}

std::optional<MonoTime> VirtualWaitTimer::pending() const {
  const std::lock_guard lock(state_->mutex);
  return state_->pending;
}

}  // namespace halvane_test
