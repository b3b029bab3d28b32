/*
 * Answers the HTTP routes for a plugin's page files, icon, local page address and page tool calls.
 * The file routes share one refusal form, mostly a bare status, and add browser policies to what
 * they serve. The two bridge routes first work out whether the caller is local, then unwrap a
 * nested result: the outer error keeps its own status, while the inner one is sent as 502.
 */
#include "server/plugins_api/ui_endpoints.hpp"

#include <string>
#include <utility>

#include "server/app_state.hpp"
#include "server/http/error_body.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/status_of.hpp"
#include "server/http/typed_reply.hpp"
#include "server/peer/local_request.hpp"
#include "server/plugins_api/ui_bridge.hpp"
#include "server/plugins_api/ui_pages.hpp"

namespace halvane::plugins_api {
namespace {

std::string id_of(const http::Request& request) {
  // A missing parameter becomes an empty id, which goes through the same lookup as any other.
  return std::string(request.param("id").value_or(""));
}

// The file routes answer raw bytes, and a refusal with a bare status: the
// body says nothing of which check failed, but for a disabled plugin's page.
http::Response refusal_reply(const FileRefusal& refusal) {
  http::Response reply(http::status_of(refusal.error));
  // The text reply is built anew, so the status is taken from the bare reply before that one is
  // replaced.
  if (refusal.shown) reply = http::Response::text(reply.status(), refusal.error.message());
  return reply;
}

quarn_core::Async<http::Response> page_file(const AppState& state, std::string id,
                                            std::string path) {
  auto served = co_await serve_ui_file(state, std::move(id), std::move(path));
  if (!served) co_return refusal_reply(served.error());
  http::Response reply = http::Response::text(200, std::move(served->bytes), served->content_type);
  // The policy goes on every file served here, not just HTML, since any of them can be opened as a
  // document of its own.
  reply.headers().set("content-security-policy", kPagePolicy);
  // Keeps the browser to the declared type: a file sent as octet-stream for its unknown extension
  // is not run as a script on the strength of its content.
  reply.headers().set("x-content-type-options", "nosniff");
  // The browser may store the file but has to ask again before reusing it, so a changed or
  // disabled plugin is noticed.
  reply.headers().set("cache-control", "no-cache");
  reply.headers().set("referrer-policy", "no-referrer");
  co_return reply;
}

}  // namespace

quarn_core::Async<http::Response> ui_index(const AppState& state, http::Request& request) {
  co_return co_await page_file(state, id_of(request), std::string());
}

quarn_core::Async<http::Response> ui_file(const AppState& state, http::Request& request) {
  co_return co_await page_file(state, id_of(request),
                               std::string(request.param("path").value_or("")));
}

quarn_core::Async<http::Response> plugin_icon(const AppState& state, http::Request& request) {
  auto icon = co_await icon_file(state, id_of(request));
  if (!icon) co_return refusal_reply(icon.error());
  http::Response reply = http::Response::text(200, std::move(icon->bytes), icon->content_type);
  reply.headers().set("content-security-policy", kIconPolicy);
  co_return reply;
}

quarn_core::Async<http::Response> ui_url(const AppState& state, http::Request& request) {
  const bool local = peer::is_local_request(request.headers());
  auto address = co_await ui_tool_address(state, id_of(request), local);
  // The outer result has to be tested first, as `*address` has no value when it failed.
  if (!address) co_return http::error_reply(address.error());
  // The plugin's side failed, whatever the host made of it (a fixed status).
  if (!*address) co_return http::error_reply(502, address->error().message());
  // The first dereference reaches the plugin's side, the second the string in it.
  UiUrlReply reply{.url = std::move(**address)};
  co_return http::typed_reply(reply);
}

quarn_core::Async<http::Response> ui_call(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<UiCallReq>(request);
  // The extractor's error is already a complete response and is sent unchanged, before the plugin
  // is looked up.
  if (!body) co_return std::move(body.error());
  const bool local = peer::is_local_request(request.headers());
  auto result = co_await call_page_tool(state, id_of(request), std::move(*body), local);
  if (!result) co_return http::error_reply(result.error());
  if (!*result) co_return http::error_reply(502, result->error().message());
  UiCallReply reply{.ok = true, .result = std::move(**result)};
  co_return http::typed_reply(reply);
}

}  // namespace halvane::plugins_api
