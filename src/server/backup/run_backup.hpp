#pragma once
// One backup through the one entry that the schedule, the console and the
// updater share: under the backup lock, the package made on the blocking
// pool, the result of an automatic or manual backup recorded as `last` of
// the settings, and every result logged.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "server/backup/backup_store.hpp"
#include "server/backup/last_run.hpp"
#include "server/http/async.hpp"

namespace quarn_core {
class AsyncMutex;
}
namespace halvane {
struct AppState;
}

namespace halvane::backup {

using MakeBackup = std::function<quarn_core::Result<BackupOutcome>(
    const std::filesystem::path& data_dir, BackupKind kind, const quarn_core::Clock& clock)>;

// What a backup run needs; the program's are the state's, tests put in their
// own clock and package maker.
struct BackupRunner {
  std::filesystem::path data_dir;
  std::shared_ptr<quarn_core::AsyncMutex> lock;
  const quarn_core::Clock* clock = &quarn_core::system_clock();
  MakeBackup make{};  // never empty
};

// The state's data directory and backup lock, the system clock and
// make_backup through the state's backup caches.
[[nodiscard]] BackupRunner backup_runner(const AppState& state);

// The record of one automatic or manual run: the attempts of today carried
// (an automatic run adds one), the day of the last automatic success moved
// only by one, and the message and file of the result.
[[nodiscard]] LastRun recorded_run(const std::optional<LastRun>& previous, BackupKind kind,
                                   const quarn_core::Result<BackupOutcome>& result,
                                   const quarn_core::Clock& clock);

// Waits for the lock, makes the backup, records it (auto and manual only; a
// failed save is logged and the backup's result still returned) and logs it.
[[nodiscard]] quarn_core::Async<quarn_core::Result<BackupOutcome>> run_backup(
    const BackupRunner& runner, BackupKind kind);

}  // namespace halvane::backup
