#pragma once
// The read-only precheck of a change request: what it would do to the project
// as it stands, the same hard checks the apply runs again, and, when nothing
// blocks it, the change kept in the plan store under a one-time id until a
// person confirms it.

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "server/plans/plan_request.hpp"
#include "server/plans/plan_result.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::plans {

// Takes no project lock; the apply checks again under it. The reads and the
// plan file's write run on the blocking pool, and an auto-bind also suspends
// while it gathers its candidates. Fails only when something the action
// must read cannot be read (or names a screen that is not there), and for the
// plugin and push actions this build lacks; every finding of a check is an
// error (blocked, nothing stored) or a warning. The only file it writes is
// the stored plan's, although the project loaders may seed a missing file.
[[nodiscard]] quarn_core::Async<quarn_core::Result<PlanResult>> preview_plan(
    const PlanRequest& request, const AppState& state);

}  // namespace halvane::plans
