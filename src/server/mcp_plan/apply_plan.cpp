/*
 * Takes a stored plan by its id, finds which kind of action it holds, awaits the matching
 * apply_kind and turns the outcome into the answer. The apply_plan without services binds the
 * runtime ones and forwards to the other, which does the work. Errors travel back as results, from
 * the kind through run_kind to the caller.
 */
#include "server/mcp_plan/apply_plan.hpp"

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "core/async/run_blocking.hpp"
#include "core/text/white_space.hpp"
#include "server/mcp_plan/apply_kinds.hpp"
#include "server/not_built.hpp"
#include "server/runtime/apply_collect_config.hpp"
#include "server/runtime/async_semaphore.hpp"
#include "server/runtime/collect_loop.hpp"
#include "server/runtime/collect_now.hpp"
#include "server/runtime/reevaluate_alarms.hpp"
#include "server/runtime/screen_state.hpp"

namespace halvane::mcp_plan {
namespace {

using quarn_core::Async;
using quarn_core::Result;

Async<apply::AppliedResult> run_kind(const apply::Context& ctx, const PlanAction& action) {
  // The stored kinds form a variant inside the outer variant. The cast hands std::visit that inner
  // variant, and the overload of apply_kind is chosen by the alternative it holds.
  if (const auto* stored = std::get_if<PersistedAction>(&action))
    co_return co_await std::visit([&](const auto& kind) { return apply::apply_kind(ctx, kind); },
                                  static_cast<const PersistedAction::variant&>(*stored));
  if (const auto* plugin = std::get_if<std::shared_ptr<const PluginPlan>>(&action))
    co_return co_await apply::apply_kind(ctx, **plugin);
  // The last alternative needs no test; std::get would throw if the action held anything else.
  co_return co_await apply::apply_kind(ctx, *std::get<std::shared_ptr<const PushPlan>>(action));
}

}  // namespace

namespace apply {

std::string join_messages(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) {
    // The separator depends on the text so far: "a" and "b" give "a；b", while an empty first
    // message adds no separator.
    if (!out.empty()) out += "；";
    out += m;
  }
  return out;
}

}  // namespace apply

ApplyServices runtime_services(const AppState& state) {
  // The closures keep this pointer, not a copy, so the state must outlive the returned services.
  const AppState* s = &state;
  return ApplyServices{
      .collect_now = [s] { return runtime::collect_now(*s->runtime); },
      .reevaluate_alarms = [s] { return runtime::reevaluate_alarms(*s->runtime); },
      .notify_config_changed = [s] { runtime::notify_config_changed(*s->runtime); },
      .remove_screen_state =
          [s](std::string_view id) { runtime::remove_screen_state(*s->runtime, id); },
      .apply_collect_config =
          [s](runtime::CollectConfig settings) {
            return runtime::apply_collect_config(*s, std::move(settings));
          },
      .apply_plugin_plan = [](const PluginPlan&) -> Async<Result<PluginApplied>> {
        co_return std::unexpected(not_built_error("插件变更计划的执行", "applying plugin plans"));
      },
      .push_apply = [](const PushPlan&) -> Async<Result<PushApplied>> {
        co_return std::unexpected(not_built_error("工程下发", "project push"));
      },
  };
}

Async<Result<PlanApplyResult>> apply_plan(const AppState& state, std::string_view plan_id) {
  const ApplyServices services = runtime_services(state);
  // Awaited here rather than returned directly: the services live in this coroutine's frame, and
  // the inner call only refers to them.
  co_return co_await apply_plan(state, plan_id, services);
}

Async<Result<PlanApplyResult>> apply_plan(const AppState& state, std::string_view plan_id,
                                          const ApplyServices& services) {
  // An owned copy in the coroutine's frame, which the blocking job can read while this coroutine
  // is suspended.
  const std::string id(quarn_core::text::trim(plan_id));
  // From here the plan is consumed, whatever the apply then does.
  auto plan = co_await quarn_core::run_blocking([&] { return take_plan(*state.plans, id); });
  // No plan under this id: the answer is gone, and no kind has run.
  if (!plan)
    co_return quarn_core::fail(quarn_core::ErrorKind::gone, std::string(kPlanExpired));

  auto guard = co_await state.project_lock->lock();
  const apply::Context ctx{state, services, guard};
  auto applied = co_await run_kind(ctx, plan->action);
  // The kind's error is passed on as it is. The plan has left the store by now, so another try
  // needs a new plan.
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  // The kind supplies only the summary and details; the id and the label come from the plan that
  // was taken.
  co_return PlanApplyResult{.ok = true,
                            .plan_id = std::move(plan->id),
                            .action = std::move(plan->action_label),
                            .summary = std::move(applied->summary),
                            .details = std::move(applied->details)};
}

}  // namespace halvane::mcp_plan
