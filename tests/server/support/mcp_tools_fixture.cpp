/*
 * Sends tools/call requests to the unmodified /mcp routes and unpacks the answers. The ToolServer
 * constructor starts serving at once, so there is no separate start step. call() throws when it
 * gets no tool result, while post() hands back any reply for a test that expects an error.
 * key_shape() reduces a JSON text to its structure, so a test can compare layouts without the
 * values.
 */
#include "server/support/mcp_tools_fixture.hpp"

#include <stdexcept>
#include <utility>

#include "core/json/reader.hpp"
#include "server/support/fixture_assets.hpp"
#include "server/routes/app_router.hpp"
#include "support/app/make_app_state.hpp"

namespace halvane_test {

namespace {

namespace core_json = quarn_core::json;
using Ordered = nlohmann::ordered_json;

// Depth drops by one for an object's members but not for an array's element. With {"a":[{"b":1}]},
// depth 2 gives {"a":[{"b":"…"}]} and depth 1 gives {"a":"…"}.
Ordered shape_of(const Ordered& v, int depth) {
  if (depth <= 0) return "…";
  if (v.is_object()) {
    Ordered out = Ordered::object();
    for (const auto& [k, e] : v.items()) out[k] = shape_of(e, depth - 1);
    return out;
  }
  if (v.is_array()) {
    Ordered out = Ordered::array();
    // An empty array stays [], and in a longer one differences after the first element do not
    // show.
    if (!v.empty()) out.push_back(shape_of(v.front(), depth));
    return out;
  }
  if (v.is_string()) return "s";
  if (v.is_number()) return 0;
  if (v.is_boolean()) return true;
  return nullptr;
}

}  // namespace

std::string ToolAnswer::error() const {
  // A missing or non-string "error" member also gives an empty string, so an empty result alone
  // does not prove success.
  if (!is_error || !value.is_object()) return {};
  const core_json::Value* e = value.as_object().find("error");
  return e && e->is_string() ? e->as_string() : std::string();
}

// The state is given the clock's address, so clock must stay declared before state: it is then
// built earlier and destroyed later. server_ is declared last and goes first.
ToolServer::ToolServer() : state(make_app_state(tmp_, {.clock = &clock})) {
  halvane::routes::AppRoutes routes{.api = std::nullopt,
                                 .mcp = halvane::routes::routes_from(halvane::routes::mcp_route_table()),
                                 .assets = &fixture_console_assets,
                                 .machine_name = {}};
  server_ = std::make_unique<TestServer>(halvane::routes::app_service(state, std::move(routes)));
}

ToolServer::~ToolServer() = default;

ToolAnswer ToolServer::call(std::string_view name, std::string_view arguments,
                            std::vector<std::pair<std::string, std::string>> headers) {
  const std::string body = std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") +
                           std::string(name) + R"(","arguments":)" + std::string(arguments) + "}}";
  TestClient client(server_->port());
  // Added without looking for an existing one, so callers should not pass a Content-Type of their
  // own.
  headers.emplace_back("Content-Type", "application/json");
  const HttpReply reply = client.request("POST", "/mcp", std::move(headers), body);
  if (reply.status != 200) throw std::runtime_error("POST /mcp answered " + std::to_string(reply.status));
  auto envelope = core_json::parse(reply.body);
  if (!envelope) throw std::runtime_error("not JSON: " + reply.body);
  const core_json::Value* result = envelope->as_object().find("result");
  // A JSON-RPC error has no "result" and ends here as an exception with the whole reply in its
  // message; use post() to examine one.
  if (!result) throw std::runtime_error("no result: " + reply.body);
  ToolAnswer out;
  out.is_error = result->as_object().find("isError")->as_bool();
  out.text = result->as_object().find("content")->as_array().at(0).as_object().find("text")->as_string();
  // Text that is not JSON is no failure: value keeps its default and text still holds the
  // original.
  if (auto parsed = core_json::parse(out.text)) out.value = std::move(*parsed);
  return out;
}

HttpReply ToolServer::post(std::string_view body) {
  TestClient client(server_->port());
  return client.request("POST", "/mcp", {{"Content-Type", "application/json"}}, body);
}

std::string ToolServer::url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}

std::string key_shape(std::string_view text, int depth) {
  // Text that is not valid JSON makes the parse throw.
  return shape_of(Ordered::parse(text), depth).dump();
}

}  // namespace halvane_test
