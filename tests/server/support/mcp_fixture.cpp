/*
 * Runs the /mcp endpoint with tools that note their calls and echo the arguments.
 * McpServer::start() swaps the handler of the MCP post route for one that uses the recording
 * routes, and a test then posts and compares recorded_calls(). That list is shared by the whole
 * process and emptied by the McpServer constructor. start() must come before post(), get() or
 * port(), since it creates the server they reach.
 */
#include "server/support/mcp_fixture.hpp"

#include <array>

#include "server/support/fixture_assets.hpp"
#include "server/routes/app_router.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/mcp_api/mcp_post.hpp"
#include "server/plugins_api/tool_result.hpp"
#include "support/app/make_app_state.hpp"

namespace halvane_test {

namespace {

namespace core_json = quarn_core::json;
using quarn_core::Async;

// The arguments are copied into the list first and moved into the result afterwards; the other
// order would record a moved-from value. Parameters are taken by value so that they live in the
// coroutine frame.
Async<core_json::Value> record(std::string name, core_json::Value arguments, bool local) {
  recorded_calls().push_back({std::move(name), arguments, local});
  co_return halvane::plugins_api::tool_result(std::move(arguments), false);
}

Async<core_json::Value> reference_branch(const halvane::AppState&, core_json::Value arguments, bool local) {
  co_return co_await record("quarn_reference", std::move(arguments), local);
}

Async<core_json::Value> check_branch(const halvane::AppState&, core_json::Value arguments, bool local) {
  co_return co_await record("quarn_check", std::move(arguments), local);
}

Async<core_json::Value> plugin_dispatch(const halvane::AppState&, std::string_view name,
                                   core_json::Value arguments, bool local) {
  // The prefix separates dispatched calls from the built-in branches: a tool named "x" is recorded
  // as "plugins:x".
  co_return co_await record("plugins:" + std::string(name), std::move(arguments), local);
}

constexpr std::array<halvane::mcp_api::ToolBranchRow, 2> kBranches = {{
    {"quarn_reference", &reference_branch},
    {"quarn_check", &check_branch},
}};

}  // namespace

std::vector<RecordedCall>& recorded_calls() {
  // One vector for all callers, so building a second McpServer also discards what the first one
  // recorded.
  static std::vector<RecordedCall> calls;
  return calls;
}

const halvane::mcp_api::ToolRoutes& recording_routes() {
  static const halvane::mcp_api::ToolRoutes routes{kBranches, &plugin_dispatch};
  return routes;
}

McpServer::McpServer(std::string machine)
    : state(make_app_state(tmp_)), machine_(std::move(machine)) {
  recorded_calls().clear();
}

void McpServer::start() {
  auto mcp = halvane::routes::routes_from(halvane::routes::mcp_route_table());
  // The handler is replaced by name, and route_named throws if the table has no such entry. This
  // must happen before the table is moved into routes below.
  route_named(mcp, "halvane::mcp_api::mcp_post").handler =
      [limits = limits](const halvane::AppState& s,
                        halvane::http::Request& r) -> Async<halvane::http::Response> {
    // Not a coroutine: the limits are copied into the call's own frame.
    return halvane::mcp_api::mcp_post_with(recording_routes(), s, r, limits);
  };
  halvane::routes::AppRoutes routes{.api = std::nullopt,
                                 .mcp = std::move(mcp),
                                 .assets = &fixture_console_assets,
                                 .machine_name = {}};
  // With no machine name the callback stays empty. Otherwise it holds its own copy of the string
  // and does not depend on this object.
  if (!machine_.empty()) routes.machine_name = [m = machine_] { return m; };
  server_ = std::make_unique<TestServer>(halvane::routes::app_service(state, std::move(routes)));
}

HttpReply McpServer::post(std::string_view body,
                          std::vector<std::pair<std::string, std::string>> headers) {
  bool typed = false;
  // A caller's own Content-Type, spelled exactly so, takes the place of the JSON default, which
  // lets a test send another type.
  for (const auto& [k, v] : headers) typed = typed || k == "Content-Type";
  if (!typed) headers.emplace_back("Content-Type", "application/json");
  TestClient client(port());
  return client.request("POST", "/mcp", std::move(headers), body);
}

HttpReply McpServer::get(std::string_view path,
                         std::vector<std::pair<std::string, std::string>> headers) {
  TestClient client(port());
  return client.request("GET", path, std::move(headers));
}

}  // namespace halvane_test
