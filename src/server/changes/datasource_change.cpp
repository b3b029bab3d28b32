/*
 * Applies new collection settings while holding the project lock, so no other change made under
 * that lock can interleave.
 */
#include "server/changes/datasource_change.hpp"

#include <utility>

#include "core/async/async_semaphore.hpp"
#include "server/app_state.hpp"
#include "server/runtime/apply_collect_config.hpp"

namespace halvane::changes {

quarn_core::Async<quarn_core::Result<runtime::CollectConfig>> save_datasource(
    const AppState& state, runtime::CollectConfig settings) {
  // The guard lives until the awaited apply has finished.
  auto guard = co_await state.project_lock->lock();
  co_return co_await runtime::apply_collect_config(state, std::move(settings));
}

}  // namespace halvane::changes
