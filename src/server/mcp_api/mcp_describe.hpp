#pragma once
// GET /mcp and GET /api/mcp/info: the endpoint described without JSON-RPC,
// from the catalogue and the bound address. A GET that asks for an event
// stream is refused with 405, the answer of a Streamable-HTTP server that
// offers no server stream, so standard clients carry on without one.

#include <string>

#include "core/async/async.hpp"
#include "core/json/value.hpp"
#include "server/http/headers.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::mcp_api {

// One row of the console's tool table.
struct McpToolRow {
  std::string category;
  std::string description;
  std::string name;
  bool read_only = false;
  bool requires_plan = false;
  std::string title;

  friend bool operator==(const McpToolRow&, const McpToolRow&) = default;
};

// A descriptor that is not an object gives the empty row under "其他".
[[nodiscard]] McpToolRow tool_row(const quarn_core::json::Value& descriptor);

// Whether an Accept header names text/event-stream (not through */* or
// text/*, and not with q=0).
[[nodiscard]] bool wants_event_stream(const http::HeaderMap& headers);

// The two replies as JSON values.
[[nodiscard]] quarn_core::json::Value mcp_description(const AppState& state);
[[nodiscard]] quarn_core::json::Value mcp_info_value(const AppState& state);

[[nodiscard]] quarn_core::Async<http::Response> mcp_get(const AppState& state,
                                                        http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> mcp_info(const AppState& state,
                                                         http::Request& request);

}  // namespace halvane::mcp_api
