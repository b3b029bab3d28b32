/*
 * Turns one backup request into a sequence run under the backup lock: the package is made on a
 * blocking thread, its outcome folded into the stored settings, then logged. backup_runner
 * collects the state's parts, and run_backup drives make_now, recorded_run and log_result in that
 * order. The outcome stays a Result throughout, so a failed automatic or manual backup is recorded
 * and logged like a successful one before the caller gets it.
 */
#include "server/backup/run_backup.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <string>
#include <utility>

#include "core/async/async_semaphore.hpp"
#include "core/async/run_blocking.hpp"
#include "core/backup/kind_label.hpp"
#include "core/rfc3339.hpp"
#include "server/app_state.hpp"
#include "server/backup/backup_due.hpp"
#include "server/backup/settings_change.hpp"
#include "server/logging/init.hpp"

namespace halvane::backup {
namespace {

using quarn_core::backup::kind_label;

// Other kinds are logged but leave `last` in the settings as it was.
bool recorded(BackupKind kind) { return kind == BackupKind::auto_ || kind == BackupKind::manual; }

quarn_core::Result<BackupOutcome> make_now(const BackupRunner& runner, BackupKind kind) {
  auto made = runner.make(runner.data_dir, kind, *runner.clock);
  // This runs on a blocking-pool thread, which outlives OpenSSL's clean-up at
  // exit; its per-thread state (the package digests) would be lost there.
  OPENSSL_thread_stop();
  return made;
}

void log_result(BackupKind kind, const quarn_core::Result<BackupOutcome>& result) {
  auto& log = logging::logger("halvane::backup");
  if (!result) {
    log.warn("{}备份失败：{}", kind_label(kind), result.error().joined());
  } else if (result->unchanged) {
    log.info("定时备份：工程没有变化，沿用上一份");
  } else {
    log.info("{}备份完成：{}", kind_label(kind), result->file.value_or(""));
  }
}

}  // namespace

BackupRunner backup_runner(const AppState& state) {
  // A copy of the shared pointer moves into the function, so the caches live at least as long as
  // the runner, whatever happens to the state.
  std::shared_ptr<BackupCaches> caches = state.backup_caches;
  return BackupRunner{
      .data_dir = state.data_dir,
      .lock = state.backup_lock,
      .make = [caches = std::move(caches)](const std::filesystem::path& data_dir, BackupKind kind,
                                           const quarn_core::Clock& clock) {
        return make_backup(*caches, data_dir, kind, clock);
      }};
}

LastRun recorded_run(const std::optional<LastRun>& previous, BackupKind kind,
                     const quarn_core::Result<BackupOutcome>& result,
                     const quarn_core::Clock& clock) {
  const auto now_ms = clock.now_ms();
  const std::string today = local_date(clock.local_time(now_ms));
  // `at` begins with its date, so a prefix match tells whether the previous run was today. With 2
  // attempts stored today, an automatic run records 3 and a manual one 2; with yesterday's record
  // the count starts again, at 1 or 0.
  const std::uint32_t carried =
      previous && previous->at.starts_with(today) ? previous->attempts : 0;
  LastRun run;
  run.at = quarn_core::rfc3339_now(clock);
  run.ok = result.has_value();
  run.attempts = carried + (kind == BackupKind::auto_ ? 1 : 0);
  run.last_auto_ok_date = previous ? previous->last_auto_ok_date : std::nullopt;
  if (kind == BackupKind::auto_ && result) run.last_auto_ok_date = today;
  if (!result) {
    run.message = fmt::format("{}备份失败：{}", kind_label(kind), result.error().joined());
  } else if (result->unchanged) {
    run.message = "工程没有变化，沿用上一份备份";
  } else {
    run.message = fmt::format("{}备份成功", kind_label(kind));
    run.file = result->file;
  }
  return run;
}

quarn_core::Async<quarn_core::Result<BackupOutcome>> run_backup(const BackupRunner& runner,
                                                                BackupKind kind) {
  // Held until the result is recorded and logged, so the next run waiting on this lock starts
  // after that.
  auto guard = co_await runner.lock->lock();
  quarn_core::Result<BackupOutcome> result = co_await quarn_core::run_guarded(
      "备份任务异常退出", [&runner, kind] { return make_now(runner, kind); });

  if (recorded(kind)) {
    auto saved = co_await quarn_core::run_blocking([&runner, &result, kind] {
      return change_settings(
          runner.data_dir,
          [&](BackupSettings stored) -> quarn_core::Result<BackupSettings> {
            // `stored.last` is what the file holds at this moment, under its lock, so the attempts
            // are counted on from the latest record.
            stored.last = recorded_run(stored.last, kind, result, *runner.clock);
            return stored;
          },
          *runner.clock);
    });
    if (!saved)
      logging::logger("halvane::backup").warn("保存备份结果失败：{}", saved.error().joined());
  }
  log_result(kind, result);
  guard.release();
  co_return result;
}

}  // namespace halvane::backup
