#include "server/backup/schedule_loop.hpp"

#include <algorithm>

#include "core/async/run_blocking.hpp"
#include "server/app_state.hpp"
#include "server/backup/backup_due.hpp"
#include "server/backup/backup_settings.hpp"

namespace halvane::backup {

quarn_core::Async<void> schedule_loop(const BackupRunner& runner,
                                      const quarn_core::WaitTimer& timer) {
  const quarn_core::Clock& clock = *runner.clock;
  co_await timer.wait(kScheduleStartDelay);
  // Fixed rate: a check that ran long (a backup) takes from the next wait
  // rather than adding to it; checks missed meanwhile become one, at once.
  auto next = clock.monotonic();
  for (;;) {
    const auto now = clock.monotonic();
    if (next > now) co_await timer.wait(std::chrono::ceil<std::chrono::milliseconds>(next - now));
    next = std::max(next + kScheduleInterval, clock.monotonic());
    const BackupSettings settings =
        co_await quarn_core::run_blocking([&runner] { return load_settings(runner.data_dir); });
    if (!backup_due(settings, clock.local_now())) continue;
    // Logged and recorded by the run itself.
    (void)co_await run_backup(runner, BackupKind::auto_);
  }
}

quarn_core::Async<void> schedule_loop(std::shared_ptr<const AppState> state) {
  const BackupRunner runner = backup_runner(*state);
  co_await schedule_loop(runner, quarn_core::steady_wait_timer());
}

}  // namespace halvane::backup
