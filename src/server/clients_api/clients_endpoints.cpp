/*
 * Answers the HTTP routes about assistant clients by calling the assistants functions and turning
 * their results into typed or error replies. Each handler decodes its query or body first and, if
 * that fails, returns the response the extractor already built. The assistants work then runs
 * through run_blocking, so that it does not hold up the coroutine's own thread. Installing and
 * uninstalling share change_client, which takes the project lock; listing and launching do not
 * take it.
 */
#include "server/clients_api/clients_endpoints.hpp"

#include <string_view>
#include <utility>

#include "core/async/async_semaphore.hpp"
#include "core/async/run_blocking.hpp"
#include "core/text/white_space.hpp"
#include "server/app_state.hpp"
#include "server/assistants/install.hpp"
#include "server/assistants/launch.hpp"
#include "server/assistants/locations.hpp"
#include "server/assistants/overview.hpp"
#include "server/assistants/statuses.hpp"
#include "server/http/error_body.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/extract/query.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/peer/local_request.hpp"

namespace halvane::clients_api {

namespace {

// Carries out both install and uninstall, which differ only in the flag handed on to
// install_client. The body, the home folder and the URL are settled before the lock is taken, so a
// request that fails on the first two never waits for it.
quarn_core::Async<http::Response> change_client(const AppState& state, http::Request& request,
                                                bool uninstall) {
  auto body = co_await http::extract_json<ClientMutateReq>(request);
  if (!body) co_return std::move(body.error());
  auto home = assistants::client_home();
  if (!home) co_return http::error_reply(home.error());
  // A URL of only white space counts as absent: "  " trims to nothing, and the address is then
  // worked out from the bound address and the request headers. The view points into body, which
  // has to stay alive and unchanged until url is built.
  const auto given = body->mcp_url ? quarn_core::text::trim(*body->mcp_url) : std::string_view{};
  const std::string url =
      given.empty() ? assistants::mcp_url_from_request(state.bound_addr->get(), request.headers())
                    : std::string(given);

  // Held until the reply is built, so two changes never edit files at once.
  auto guard = co_await state.project_lock->lock();
  // The lambda captures by reference. That works because home, body and url live in the coroutine
  // frame, which stays suspended here until the blocking call has finished.
  auto done = co_await quarn_core::run_blocking(
      [&] { return assistants::install_client(*home, body->client, url, uninstall); });
  // Every failure of the change is the caller's to correct: its own text,
  // without the causes beneath it (a fixed status).
  if (!done) co_return http::error_reply(400, done.error().message());
  co_return http::typed_reply(*done);
}

}  // namespace

quarn_core::Async<http::Response> list_clients(const AppState& state, http::Request& request) {
  auto query = http::extract_query<ClientsQuery>(request);
  if (!query) co_return std::move(query.error());
  // Both addresses go into the question: the one this request reached, and the one the caller
  // asked about, empty when the query names none.
  assistants::OverviewAsk ask{.server_mcp_url = assistants::mcp_url_from_request(
                                  state.bound_addr->get(), request.headers()),
                              .wanted_mcp_url = query->mcp_url.value_or("")};
  // Not a refusal: the overview tells a caller who may not connect here why.
  const auto gate = peer::local_manage_check(state.run_mode, request.headers());
  if (!gate) ask.local_refusal = gate.error().message();
  auto overview =
      co_await quarn_core::run_blocking([&] { return assistants::clients_overview(ask); });
  if (!overview) co_return http::error_reply(overview.error());
  co_return http::typed_reply(*overview);
}

quarn_core::Async<http::Response> install_client_handler(const AppState& state,
                                                         http::Request& request) {
  co_return co_await change_client(state, request, false);
}

quarn_core::Async<http::Response> uninstall_client_handler(const AppState& state,
                                                           http::Request& request) {
  co_return co_await change_client(state, request, true);
}

quarn_core::Async<http::Response> launch_client(const AppState& /*state*/, http::Request& request) {
  auto body = co_await http::extract_json<ClientLaunchReq>(request);
  if (!body) co_return std::move(body.error());
  // Absent options become an empty prompt and false flags here, while client stays optional, so
  // launch_client can tell a missing client from a named one.
  const assistants::LaunchAsk ask{.client = body->client,
                                  .prompt = body->prompt.value_or(""),
                                  .copy_only = body->copy_only.value_or(false),
                                  .copy_to_clipboard = body->copy_to_clipboard.value_or(false)};
  auto launched = co_await quarn_core::run_blocking([&] { return assistants::launch_client(ask); });
  if (!launched) co_return http::error_reply(launched.error());
  co_return http::typed_reply(*launched);
}

}  // namespace halvane::clients_api
