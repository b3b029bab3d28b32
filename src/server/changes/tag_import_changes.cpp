/*
 * Runs a table import as one locked step: load, merge and save happen on the blocking pool under
 * the project lock, and a collection pass follows once the lock is free.
 */
#include "server/changes/tag_import_changes.hpp"

#include <utility>

#include "core/async/run_blocking.hpp"
#include "server/app_state.hpp"
#include "server/changes/refresh.hpp"
#include "server/changes/tag_changes.hpp"
#include "server/project/project_files.hpp"
#include "core/async/async_semaphore.hpp"
#include "server/runtime/collect_runtime.hpp"

namespace halvane::changes {

quarn_core::Async<quarn_core::Result<quarn_tags::table_io::ImportResult>> import_tag_table(
    const AppState& state, TagImportRequest request) {
  namespace io = quarn_tags::table_io;
  auto guard = co_await state.project_lock->lock();
  // Capturing by reference holds because the coroutine, which owns the request, stays suspended
  // here until the lambda returns.
  auto done = co_await quarn_core::run_blocking([&]() -> quarn_core::Result<io::ImportResult> {
    auto view = load_view(state);
    if (!view) return std::unexpected(std::move(view.error()));
    const auto reader = request.xlsx ? &io::import_xlsx_all : &io::import_csv_all;
    io::ImportResult merged = reader(request.bytes, request.mode, **view);
    // Row problems travel as a successful outer result, apart from load and save failures.
    if (!merged) return merged;
    if (auto saved = project::save_tags(state.data_dir, merged->tags, *state.runtime->files,
                                        state.runtime->clock);
        !saved)
      return std::unexpected(std::move(saved.error()));
    return merged;
  });
  // Both layers are tested, since either kind of failure must skip the pass.
  if (!done || !*done) co_return done;
  // Released first, so other changes need not wait for the pass.
  guard.release();

  // The reply comes after a pass over the new table.
  co_await state.refresh->collect_now();
  co_return done;
}

}  // namespace halvane::changes
