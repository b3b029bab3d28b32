// The plan kinds carried out by other parts of the system: plugin plans by
// the plugin plans folder, pushes by the receiving instance. Neither touches the
// project here, so neither takes the project lock.

#include <utility>

#include <fmt/format.h>

#include "server/app_state.hpp"
#include "server/plans/apply_kinds.hpp"

namespace halvane::plans {

std::string push_summary(const PushApplied& pushed) {
  std::string backup;
  if (const auto* reply = pushed.reply.if_object())
    if (const auto* result = reply->find("result"))
      if (const auto* fields = result->if_object())
        if (const auto* name = fields->find("preimport_snapshot"); name && name->is_string())
          backup = name->as_string();
  return fmt::format(
      "已下发到「{}」（{}）；对方下发前的工程备份为 {}，要撤销可在设置页下发弹窗里点撤销",
      pushed.target_name, pushed.target_address, backup);
}

namespace apply {

quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const PluginPlan& plan) {
  auto done = co_await ctx.state.plugin_plans->apply(plan);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Applied{std::move(done->summary), std::move(done->details)};
}

quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const PushPlan& plan) {
  auto pushed = co_await ctx.state.push->apply(plan);
  if (!pushed) co_return std::unexpected(std::move(pushed.error()));
  std::string summary = push_summary(*pushed);
  quarn_core::json::Object details{{"result", std::move(pushed->reply)},
                                   {"target", std::move(pushed->target)}};
  co_return Applied{std::move(summary), std::move(details)};
}

}  // namespace apply
}  // namespace halvane::plans
