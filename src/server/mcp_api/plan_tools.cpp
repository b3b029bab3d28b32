/*
 * Turns two tool calls into result values: one previews a change as a plan, the other carries out
 * a plan named by its id. Both read their arguments first, then, for a caller that is not local,
 * look up the refusal text of the plan's kind, and only then await the preview or the apply. A
 * refused call therefore ends before either begins. Success goes out as the record's JSON value,
 * failure as an error text.
 */
#include "server/mcp_api/plan_tools.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/async/run_blocking.hpp"
#include "core/record/write.hpp"
#include "server/app_state.hpp"
#include "server/mcp_api/tool_args.hpp"
#include "server/mcp_api/tool_error.hpp"
#include "server/plans/apply_plan.hpp"
#include "server/plans/plan_kinds.hpp"
#include "server/plans/plan_request.hpp"
#include "server/plans/plan_store.hpp"
#include "server/plans/preview_plan.hpp"
#include "server/plugins_api/tool_result.hpp"

namespace halvane::mcp_api {

namespace {

namespace json = quarn_core::json;
namespace mp = halvane::plans;

// The refusal a remote caller gets for a plugin or push change; none for the
// ten project kinds.
std::optional<std::string_view> refusal_of(const mp::PlanKindRow& row) {
  if (row.remote_refusal.empty()) return std::nullopt;
  return row.remote_refusal;
}

// The request's index() serves as the row number in kPlanKinds, so the alternatives and the table
// rows must keep the same order; moving one alone would pick another kind's refusal.
std::optional<std::string_view> remote_refusal(const mp::PlanRequest& request) {
  return refusal_of(mp::kPlanKinds[request.index()]);
}

// An id for which the store names no kind gets no refusal here, so the call goes on and apply_plan
// decides its outcome.
std::optional<std::string_view> remote_refusal(std::optional<mp::PlanKind> kind) {
  if (!kind) return std::nullopt;
  return refusal_of(mp::plan_kind_row(*kind));
}

}  // namespace

quarn_core::Async<json::Value> plan_change_tool(const AppState& state, json::Value arguments,
                                                bool local) {
  auto request = mp::read_plan_request(std::move(arguments));
  if (!request)
    co_return tool_error(
        fmt::format("变更计划参数解析失败：{}", reader_message(request.error())));
  if (!local) {
    if (auto refusal = remote_refusal(*request)) co_return tool_error(*refusal);
  }
  auto result = co_await mp::preview_plan(*request, state);
  if (!result)
    co_return tool_error(fmt::format("生成影响范围计划失败：{}", long_error(result.error())));
  co_return plugins_api::tool_result(quarn_core::record::to_value(*result), false);
}

quarn_core::Async<json::Value> apply_plan_tool(const AppState& state, json::Value arguments,
                                               bool local) {
  // A missing id becomes the empty string, so one test turns it away before the store is touched.
  const std::string plan_id = arg_trimmed(arguments, "plan_id").value_or("");
  if (plan_id.empty()) co_return tool_error("缺少必填参数 plan_id");
  if (!local) {
    // A look only: the plan stays stored for a confirmation from this computer.
    // The look purges expired plans, which deletes their files.
    const auto kind =
        co_await quarn_core::run_blocking([&] { return state.plans->kind_of(plan_id); });
    if (auto refusal = remote_refusal(kind))
      co_return tool_error(*refusal);
  }
  auto result = co_await mp::apply_plan(state, plan_id);
  if (!result)
    co_return tool_error(fmt::format("执行变更计划失败：{}", long_error(result.error())));
  co_return plugins_api::tool_result(quarn_core::record::to_value(*result), false);
}

}  // namespace halvane::mcp_api
