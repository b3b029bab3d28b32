/*
 * Carries out a confirmed plan: takes it from the store, picks the apply_kind overload for its
 * action and turns the outcome into the answer. An error from the kind is passed on as it is, and
 * the plan is not put back. The null appliers let the plugin and push branches run and fail with
 * an ordinary error.
 */
#include "server/plans/apply_plan.hpp"

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "core/async/run_blocking.hpp"
#include "core/text/white_space.hpp"
#include "server/plans/apply_kinds.hpp"
#include "server/not_built.hpp"

namespace halvane::plans {
namespace {

using quarn_core::Async;
using quarn_core::Result;

// Dispatches in two steps: the stored kinds form a variant of their own and need a second visit,
// while plugin and push plans are held by shared pointer. A new stored kind needs its own
// apply_kind overload, or the visit does not compile.
Async<apply::AppliedResult> run_kind(const apply::Context& ctx, const PlanAction& action) {
  if (const auto* stored = std::get_if<PersistedAction>(&action))
    co_return co_await std::visit([&](const auto& kind) { return apply::apply_kind(ctx, kind); },
                                  static_cast<const PersistedAction::variant&>(*stored));
  if (const auto* plugin = std::get_if<std::shared_ptr<const PluginPlan>>(&action))
    co_return co_await apply::apply_kind(ctx, **plugin);
  // Whatever is left must be a push plan; any other alternative would make std::get throw, so a
  // new one needs its branch above.
  co_return co_await apply::apply_kind(ctx, *std::get<std::shared_ptr<const PushPlan>>(action));
}

}  // namespace

namespace apply {

std::string join_messages(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) {
    // Tests the text so far and not the position, so leading empty messages add no separator: "",
    // "a", "b" give "a；b".
    if (!out.empty()) out += "；";
    out += m;
  }
  return out;
}

}  // namespace apply

namespace {

class NullPluginPlanApplier final : public PluginPlanApplier {
 public:
  Async<Result<PluginApplied>> apply(const PluginPlan& /*plan*/) override {
    co_return std::unexpected(not_built_error("插件变更计划的执行", "applying plugin plans"));
  }
};

class NullPushApplier final : public PushApplier {
 public:
  Async<Result<quarn_core::json::Value>> precheck(const push::Target& /*target*/,
                                                  bool /*keep_comm*/) override {
    co_return std::unexpected(not_built_error("工程下发计划", "push_project"));
  }
  Async<Result<PushApplied>> apply(const PushPlan& /*plan*/) override {
    co_return std::unexpected(not_built_error("工程下发", "project push"));
  }
};

}  // namespace

// The plugin apply_kind calls through the state's pointer without a null check, so the state must
// hold some applier; this one fills the place. The same goes for the push applier below.
std::shared_ptr<PluginPlanApplier> null_plugin_plan_applier() {
  return std::make_shared<NullPluginPlanApplier>();
}

std::shared_ptr<PushApplier> null_push_applier() { return std::make_shared<NullPushApplier>(); }

Async<Result<PlanApplyResult>> apply_plan(const AppState& state, std::string_view plan_id) {
  // An owned copy in this coroutine's frame: the lambda below refers to it while the coroutine is
  // suspended.
  const std::string id(quarn_core::text::trim(plan_id));
  // From here the plan is consumed, whatever the apply then does.
  auto plan = co_await quarn_core::run_blocking([&] { return state.plans->take(id); });
  if (!plan)
    co_return quarn_core::fail(quarn_core::ErrorKind::gone, std::string(kPlanExpired));

  const apply::Context ctx{state};
  // run_kind holds references to ctx and the action, so the plan stays in this frame, and its id
  // and label are moved out only after the await.
  auto applied = co_await run_kind(ctx, plan->action);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  co_return PlanApplyResult{.ok = true,
                            .plan_id = std::move(plan->id),
                            .action = std::move(plan->action_label),
                            .summary = std::move(applied->summary),
                            .details = std::move(applied->details)};
}

}  // namespace halvane::plans
