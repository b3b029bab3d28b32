/*
 * Puts a prechecked import into the project and shapes the reply. The files are replaced in a
 * blocking task under the backup and project locks; then the state of removed screens is dropped
 * and the imported collection settings are applied, still under both locks. A failure in the file
 * step fails the import, while a failure to apply the settings is only reported in collect_error.
 */
#include "server/changes/import_changes.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/async/async_semaphore.hpp"
#include "core/async/run_blocking.hpp"
#include "server/app_state.hpp"
#include "server/backup/project_file_set.hpp"
#include "server/changes/refresh.hpp"
#include "server/project/project_change.hpp"

namespace halvane::changes {

namespace json = quarn_core::json;

namespace {

using quarn_core::ErrorKind;
using quarn_core::Result;

// Running settings are only replaced after collect.json is written, so a
// failure leaves them as they were while the file already holds the import's.
constexpr std::string_view kCollectNotApplied = "数据源配置没能生效，运行中的采集仍用原来的设置：{}";

}  // namespace

quarn_core::Async<Result<ImportApplied>> apply_prechecked_import(const AppState& state,
                                                                ImportRequest request) {
  // The backup lock comes first; code that needs both has to take them in this order, or two tasks
  // could each wait for the other.
  auto backup_guard = co_await state.backup_lock->lock();
  auto project_guard = co_await state.project_lock->lock();

  auto done = co_await quarn_core::run_guarded("导入异常", [&] {
    return backup::import_task(state.data_dir, *state.pending_imports, request.token,
                               {.backups = *state.backup_caches, .summaries = *state.screen_summaries},
                               request.hooks);
  });
  if (!done) {
    project_guard.release();
    backup_guard.release();
    co_return std::unexpected(std::move(done.error()));
  }

  backup::ImportDone& imported = *done;
  // Done only after the file step has succeeded, so a failed import leaves the state of the
  // running screens alone.
  for (const auto& id : imported.removed_screens) state.refresh->remove_screen_state(id);
  ImportApplied out{.outcome = std::move(imported.outcome), .collect_error = std::nullopt};
  // collect.json went with the import's files; the apply writes the same
  // settings again under its own serialisation.
  project::ProjectChange no_other_files;
  auto applied = co_await state.refresh->apply_collect_config(std::move(imported.collect),
                                                              std::move(no_other_files));
  // The import still counts as done here, because its files are already in place.
  if (!applied)
    out.collect_error = fmt::format(fmt::runtime(kCollectNotApplied), applied.error().joined());
  project_guard.release();
  backup_guard.release();
  co_return out;
}

json::Value applied_value(const ImportApplied& applied) {
  const backup::ImportOutcome& outcome = applied.outcome;
  json::Object result{
      {"preimport_snapshot", json::Value(outcome.preimport_snapshot)},
      {"source", json::Value(outcome.source)},
      {"summary", backup::summary_value(outcome.summary)},
  };
  // `ok` is a constant because a failed import returns an error and never yields an ImportApplied.
  // A null collect_error means the settings are in force.
  json::Object reply{
      {"collect_error", applied.collect_error ? json::Value(*applied.collect_error) : json::Value()},
      {"ok", json::Value(true)},
      {"result", json::Value(std::move(result))},
  };
  return json::Value(std::move(reply));
}

}  // namespace halvane::changes
