#pragma once
// Carrying out a confirmed change plan: the plan is taken from the store (so
// it can never run twice, whatever happens next), the project lock is
// awaited, the kind checks its change again on the project as it is now,
// writes through the project store's savers, releases the lock and runs its
// refresh of the collection runtime before the answer. A failure leaves every
// file already written in place. File work runs on the blocking pool.

#include <functional>
#include <string>
#include <string_view>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "server/app_state.hpp"
#include "server/mcp_plan/plan_result.hpp"
#include "server/mcp_plan/plan_store.hpp"
#include "server/runtime/collect_config.hpp"

namespace halvane::mcp_plan {

// The answer "该变更方案已过期或因服务重启失效，请点击重新生成后再确认执行。" for an id
// the store does not hold.
inline constexpr std::string_view kPlanExpired =
    "该变更方案已过期或因服务重启失效，请点击重新生成后再确认执行。";

// What the plugin API reports for an applied plugin plan.
struct PluginApplied {
  std::string summary;
  quarn_core::json::Value details;
};

// What a push reports: the target's name and address for the summary, its
// public view and the peer's reply unchanged for the details.
struct PushApplied {
  std::string target_name;
  std::string target_address;
  quarn_core::json::Value target;
  quarn_core::json::Value reply;
};

// Everything an apply calls outside the project files. runtime_services binds
// them to the state's collection runtime; tests put recording ones in.
struct ApplyServices {
  std::function<quarn_core::Async<void>()> collect_now;
  std::function<quarn_core::Async<void>()> reevaluate_alarms;
  std::function<void()> notify_config_changed;
  std::function<void(std::string_view screen_id)> remove_screen_state;
  // Saves collect.json and puts the settings in force; the settings applied.
  std::function<quarn_core::Async<quarn_core::Result<runtime::CollectConfig>>(
      runtime::CollectConfig)>
      apply_collect_config;
  // The plugin API re-checks and carries out its own plan.
  std::function<quarn_core::Async<quarn_core::Result<PluginApplied>>(const PluginPlan&)>
      apply_plugin_plan;
  // Sends the apply request with the precheck token to the push target.
  std::function<quarn_core::Async<quarn_core::Result<PushApplied>>(const PushPlan&)> push_apply;
};

// The state's runtime operations. The plugin and push branches answer that
// this build cannot carry them out yet.
[[nodiscard]] ApplyServices runtime_services(const AppState& state);

// The summary of a push: the backup name is the reply's
// `result.preimport_snapshot` when that is a string, else empty.
[[nodiscard]] std::string push_summary(const PushApplied& pushed);

// Applies the plan of the trimmed id. Errors: kPlanExpired (gone) when no
// plan is held; else the kind's refusal or the failed service's error with
// its causes.
[[nodiscard]] quarn_core::Async<quarn_core::Result<PlanApplyResult>> apply_plan(
    const AppState& state, std::string_view plan_id);
// The same with the given services, which must outlive the call.
[[nodiscard]] quarn_core::Async<quarn_core::Result<PlanApplyResult>> apply_plan(
    const AppState& state, std::string_view plan_id, const ApplyServices& services);

}  // namespace halvane::mcp_plan
