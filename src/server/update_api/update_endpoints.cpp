#include "server/update_api/update_endpoints.hpp"

#include "server/app_state.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/peer/local_request.hpp"
#include "server/update/update_state.hpp"

namespace halvane::update_api {

quarn_core::Async<http::Response> get_update(const AppState& state, http::Request& request) {
  co_return http::typed_reply(
      update::state_view(*state.update, peer::is_local_request(request.headers())));
}

quarn_core::Async<http::Response> check_update(const AppState& state, http::Request& request) {
  if (!state.update->busy.load()) (void)co_await update::check_now(state.update);
  co_return http::typed_reply(
      update::state_view(*state.update, peer::is_local_request(request.headers())));
}

}  // namespace halvane::update_api
