#pragma once
// Carrying out a confirmed change plan: the plan is taken from the store (so
// it can never run twice, whatever happens next), the project lock is
// awaited, the kind checks its change again on the project as it is now,
// writes through the project store's savers, releases the lock and runs its
// refresh of the collection runtime before the answer. A failure leaves every
// file already written in place. File work runs on the blocking pool.

#include <string>
#include <string_view>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "server/app_state.hpp"
#include "server/plans/outside_appliers.hpp"
#include "server/plans/plan_result.hpp"
#include "server/plans/plan_store.hpp"

namespace halvane::plans {

// The answer "该变更方案已过期或因服务重启失效，请点击重新生成后再确认执行。" for an id
// the store does not hold.
inline constexpr std::string_view kPlanExpired =
    "该变更方案已过期或因服务重启失效，请点击重新生成后再确认执行。";

// The summary of a push: the backup name is the reply's
// `result.preimport_snapshot` when that is a string, else empty.
[[nodiscard]] std::string push_summary(const PushApplied& pushed);

// Applies the plan of the trimmed id. Errors: kPlanExpired (gone) when no
// plan is held; else the kind's refusal or the failed refresh's or outside
// applier's error with its causes.
[[nodiscard]] quarn_core::Async<quarn_core::Result<PlanApplyResult>> apply_plan(
    const AppState& state, std::string_view plan_id);

}  // namespace halvane::plans
