#pragma once
// The changes of one screen.

#include <string>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "server/mcp_plan/delete_check.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::changes {

struct ScreenDeleteRequest {
  std::string id;
  // Also drop the rules and equipment that name the screen and the links
  // other screens hold to it.
  bool cleanup_related = false;
};

// The screen delete with its backup first (mcp_plan/screen_delete.hpp gives
// the steps), under the project lock; then, without it, the screen's live
// state is dropped, one pass runs over the screens that remain and the alarms
// are evaluated again, so no screen keeps a mark from a device of the deleted
// one. Fails not_found for a missing screen, unavailable when no backup could
// be made (nothing changed), and refuses (invalid_input) its own failures: a
// screen that does not load, a folder that stays, references that cannot be
// saved.
[[nodiscard]] quarn_core::Async<quarn_core::Result<mcp_plan::ScreenDeleteResult>> delete_screen(
    const AppState& state, ScreenDeleteRequest request);

}  // namespace halvane::changes
