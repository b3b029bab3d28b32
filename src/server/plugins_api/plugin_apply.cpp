#include "server/plugins_api/plugin_apply.hpp"

#include <utility>

#include "server/http/error_body.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/plugin_plans/apply.hpp"

namespace halvane::plugins_api {

quarn_core::Async<http::Response> apply_plan(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<ApplyReq>(request);
  if (!body) co_return std::move(body.error());
  auto result = co_await plugin_plans::apply_confirmed(state, body->plan_id);
  // Whatever failed, the plan is refused with its whole chain (a fixed status).
  if (!result) co_return http::error_reply(400, result.error().joined());
  co_return http::typed_reply(*result);
}

}  // namespace halvane::plugins_api
