#pragma once
// The scheduled-backup loop of a data directory: 20 s after the start, then
// once a minute (the first check at once), the settings are read and the
// automatic backup run and awaited when it is due. It keeps no state between
// checks: the settings file and the clock decide.

#include <chrono>
#include <memory>

#include "core/async/wait_timer.hpp"
#include "server/backup/run_backup.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::backup {

inline constexpr std::chrono::seconds kScheduleStartDelay{20};
inline constexpr std::chrono::seconds kScheduleInterval{60};

// Runs until its task is aborted; waits through `timer`, reads the time from
// the runner's clock. The runner and the timer outlive the loop.
quarn_core::Async<void> schedule_loop(const BackupRunner& runner,
                                      const quarn_core::WaitTimer& timer);

// The program's loop over the state, on the steady timer and the system clock.
quarn_core::Async<void> schedule_loop(std::shared_ptr<const AppState> state);

}  // namespace halvane::backup
