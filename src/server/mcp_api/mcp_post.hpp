#pragma once
// POST /mcp: JSON-RPC 2.0 over plain HTTP, one request or a batch per POST,
// answered in the same response; 202 without a body when nothing is owed.
// No sessions, no server stream, nothing remembered between requests.
// A batch is bounded in elements, and every reply, single or batch, in bytes;
// large bodies are read and large replies written on the blocking pool, so
// one client's call never holds the event loop its neighbours share.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/async/async.hpp"
#include "core/json/value.hpp"
#include "core/record/fields.hpp"
#include "server/mcp_api/tool_limits.hpp"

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
// A request left unanswered because its reply, or the batch reply, reached the cap.
inline constexpr std::int64_t kReplyTooLarge = -32000;

// MCP clients send one message per POST, or a handful (an initialize with its
// notification, a few calls); a hundred leaves room for any real client.
inline constexpr std::size_t kMaxBatchElements = 100;

struct BatchLimits {
  std::size_t max_elements = kMaxBatchElements;  // more: one -32600, nothing run
  // A single reply above it answers kReplyTooLarge instead. Once a batch reply
  // would pass it, the element whose reply did not fit and all after it
  // answer kReplyTooLarge (those after it are not run).
  std::size_t max_reply_bytes = kMaxReplyBytes;
};

// The protocol version answered when the client names none.
inline constexpr std::string_view kProtocolVersion = "2025-03-26";

struct JsonRpcRequest {
  std::string jsonrpc;                        // exactly "2.0" once read
  std::optional<quarn_core::json::Value> id;  // a string, a number or null; none: a notification
  std::string method;
  quarn_core::json::Value params;

  friend bool operator==(const JsonRpcRequest&, const JsonRpcRequest&) = default;
};

constexpr auto record_table(std::type_identity<JsonRpcRequest>) {
  namespace r = quarn_core::record;
  using R = JsonRpcRequest;
  return r::table<R>("JsonRpcRequest", r::required("jsonrpc", &R::jsonrpc),
                     r::optional("id", &R::id), r::required("method", &R::method),
                     r::defaulted("params", &R::params));
}

// One request object from its text, or the reader's message. An array is
// refused: a batch is read element by element, never as a record's array form.
// So are a `jsonrpc` other than "2.0", an object or array `id` and a `params`
// that is neither object nor array.
[[nodiscard]] std::optional<JsonRpcRequest> read_request(std::string_view text,
                                                         std::string& message);

[[nodiscard]] quarn_core::json::Value rpc_result(quarn_core::json::Value id,
                                                 quarn_core::json::Value result);
[[nodiscard]] quarn_core::json::Value rpc_error(quarn_core::json::Value id, std::int64_t code,
                                                std::string message);
// -32602 for a tools/call without a usable name.
[[nodiscard]] quarn_core::json::Value missing_tool_name(quarn_core::json::Value id);

// The envelope owed for one readable request; none for a notification. A
// tools/call reaches its tool only through checked_call: an unknown name or
// arguments its input schema does not take answer -32602.
[[nodiscard]] quarn_core::Async<std::optional<quarn_core::json::Value>> answer_request(
    const ToolRoutes& routes, const AppState& state, JsonRpcRequest request, bool local);
// The same; a branch that ends with its caller is abandoned, with no
// envelope, once `caller_gone` completes.
[[nodiscard]] quarn_core::Async<std::optional<quarn_core::json::Value>> answer_request(
    const ToolRoutes& routes, const AppState& state, JsonRpcRequest request, bool local,
    const std::function<quarn_core::Async<void>()>& caller_gone);

// The text of the envelope answer_request owes a tools/list with this id,
// byte for byte its compact form, joined from texts written beforehand: the
// fixed tools' part once per process, the lent tools' part once per loan list.
[[nodiscard]] std::string tools_list_reply(const AppState& state, const quarn_core::json::Value& id);

[[nodiscard]] quarn_core::Async<http::Response> mcp_post(const AppState& state,
                                                         http::Request& request);
// The same with the tools of `routes`.
[[nodiscard]] quarn_core::Async<http::Response> mcp_post_with(const ToolRoutes& routes,
                                                              const AppState& state,
                                                              http::Request& request,
                                                              BatchLimits limits = {});

}  // namespace halvane::mcp_api
