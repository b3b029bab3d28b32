#pragma once
// The two buttons of a plan card in the chat: confirm (only on this computer)
// and cancel. Both record the outcome on the stored card, under the plan id
// as the path gave it.
#include <string_view>

#include "core/async/async.hpp"
#include "server/app_state.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace halvane::agent_api {

inline constexpr std::string_view kApplyNotLocal =
    "为保障工程安全，仅允许在本机界面点击确认执行变更计划";
inline constexpr std::string_view kCardCancelled = "已取消执行";

// POST /api/agent/plans/{plan_id}/apply
quarn_core::Async<http::Response> apply_plan(const AppState& state, http::Request& request);
// POST /api/agent/plans/{plan_id}/cancel
quarn_core::Async<http::Response> cancel_plan(const AppState& state, http::Request& request);

}  // namespace halvane::agent_api
