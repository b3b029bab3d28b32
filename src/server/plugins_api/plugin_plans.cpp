/*
 * Turns a JSON plan request into a proposal and its record into the reply.
 */
#include "server/plugins_api/plugin_plans.hpp"

#include <utility>

#include "server/http/error_body.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/plugin_plans/preview.hpp"

namespace halvane::plugins_api {

quarn_core::Async<http::Response> make_plan(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<PlanReq>(request);
  // The extraction's error itself becomes the response, so the proposal never sees a body that
  // failed to parse.
  if (!body) co_return std::move(body.error());
  // Both strings are moved out of the body, which is not read again.
  auto result = co_await plugin_plans::propose(state, body->action, std::move(body->path),
                                               std::move(body->id));
  // Whatever failed, the proposal is refused with its whole chain (a fixed status).
  if (!result) co_return http::error_reply(400, result.error().joined());
  co_return http::typed_reply(*result);
}

}  // namespace halvane::plugins_api
