#pragma once
// POST /mcp: JSON-RPC 2.0 over plain HTTP, one request or a batch per POST,
// answered in the same response; 202 without a body when nothing is owed.
// No sessions, no server stream, nothing remembered between requests.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/async/async.hpp"
#include "core/json/value.hpp"
#include "core/record/fields.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::mcp_api {

struct ToolRoutes;

inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kParseError = -32700;

// The protocol version answered when the client names none.
inline constexpr std::string_view kProtocolVersion = "2025-03-26";

struct JsonRpcRequest {
  std::string jsonrpc;                        // any text; never compared
  std::optional<quarn_core::json::Value> id;  // null counts as none
  std::string method;
  quarn_core::json::Value params;

  friend bool operator==(const JsonRpcRequest&, const JsonRpcRequest&) = default;
};

constexpr auto record_table(std::type_identity<JsonRpcRequest>) {
  namespace r = quarn_core::record;
  using R = JsonRpcRequest;
  return r::table<R>("JsonRpcRequest", r::defaulted("jsonrpc", &R::jsonrpc),
                     r::optional("id", &R::id), r::required("method", &R::method),
                     r::defaulted("params", &R::params));
}

// One request object from its text, or the reader's message. An array is
// refused: a batch is read element by element, never as a record's array form.
[[nodiscard]] std::optional<JsonRpcRequest> read_request(std::string_view text,
                                                         std::string& message);

[[nodiscard]] quarn_core::json::Value rpc_result(quarn_core::json::Value id,
                                                 quarn_core::json::Value result);
[[nodiscard]] quarn_core::json::Value rpc_error(quarn_core::json::Value id, std::int64_t code,
                                                std::string message);
// -32602 for a tools/call without a usable name.
[[nodiscard]] quarn_core::json::Value missing_tool_name(quarn_core::json::Value id);

// The envelope owed for one readable request; none for a notification.
[[nodiscard]] quarn_core::Async<std::optional<quarn_core::json::Value>> answer_request(
    const ToolRoutes& routes, const AppState& state, JsonRpcRequest request, bool local);
// The same; a branch that ends with its caller is abandoned, with no
// envelope, once `caller_gone` completes.
[[nodiscard]] quarn_core::Async<std::optional<quarn_core::json::Value>> answer_request(
    const ToolRoutes& routes, const AppState& state, JsonRpcRequest request, bool local,
    const std::function<quarn_core::Async<void>()>& caller_gone);

[[nodiscard]] quarn_core::Async<http::Response> mcp_post(const AppState& state,
                                                         http::Request& request);
// The same with the tools of `routes`.
[[nodiscard]] quarn_core::Async<http::Response> mcp_post_with(const ToolRoutes& routes,
                                                              const AppState& state,
                                                              http::Request& request);

}  // namespace halvane::mcp_api
