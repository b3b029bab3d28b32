#pragma once
// The update check that runs beside the server until serving stops: a first
// check a minute after the start, then one six hours after each ended.

#include <chrono>
#include <memory>

#include "core/async/async.hpp"
#include "core/async/wait_timer.hpp"

namespace halvane::update {

class UpdateState;

inline constexpr std::chrono::seconds kFirstCheckDelay{60};
inline constexpr std::chrono::seconds kCheckInterval{21'600};

// Runs until its task is aborted; waits through `timer`, which outlives it.
// Logs (target halvane::update) a failed check or a newer version.
quarn_core::Async<void> check_loop(std::shared_ptr<UpdateState> state,
                                   const quarn_core::WaitTimer& timer);

// The program's loop, on the steady timer.
quarn_core::Async<void> check_loop(std::shared_ptr<UpdateState> state);

}  // namespace halvane::update
