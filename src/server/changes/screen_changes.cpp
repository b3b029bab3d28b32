#include "server/changes/screen_changes.hpp"

#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/text/white_space.hpp"
#include "server/app_state.hpp"
#include "server/changes/refresh.hpp"
#include "server/changes/with_kind.hpp"
#include "server/mcp_plan/screen_delete.hpp"
#include "server/runtime/async_semaphore.hpp"

namespace halvane::changes {

quarn_core::Async<quarn_core::Result<mcp_plan::ScreenDeleteResult>> delete_screen(
    const AppState& state, ScreenDeleteRequest request) {
  auto guard = co_await state.project_lock->lock();
  auto deleted = co_await quarn_core::run_blocking([&] {
    return mcp_plan::delete_screen_with_backup(state, request.id, request.cleanup_related);
  });
  if (!deleted) {
    if (deleted.error().kind() == quarn_core::ErrorKind::internal)
      co_return std::unexpected(with_kind(deleted.error(), quarn_core::ErrorKind::invalid_input));
    co_return std::unexpected(std::move(deleted.error()));
  }
  guard.release();
  state.refresh->remove_screen_state(quarn_core::text::trim(request.id));
  co_await state.refresh->collect_now();
  co_await state.refresh->reevaluate_alarms();
  co_return std::move(*deleted);
}

}  // namespace halvane::changes
