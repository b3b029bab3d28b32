#pragma once
// The command-line client's side of a running server: JSON-RPC over
// `<server>/mcp`, GET of a JSON route, and the typing of key=value text by a
// tool's input schema. Every exchange blocks the calling thread until it ends;
// one is in flight at a time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.hpp"
#include "core/json/value.hpp"

namespace quarn_client {

namespace json = quarn_core::json;

// A failed exchange or set-up, worded for the user.
struct ClientError {
  std::string message;
  // Sending failed for a reason other than a time-out: refused, a name that
  // does not resolve, a TLS failure.
  bool unreachable = false;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

inline constexpr std::chrono::seconds kConnectTimeout{5};
// Listing tools and GET requests, whatever --timeout says.
inline constexpr std::chrono::seconds kFixedTimeout{10};

struct ClientSettings {
  std::string server;  // normalised base address, without "/mcp"
  std::uint64_t timeout_secs = 300;  // a tool call, whole exchange
  std::chrono::milliseconds fixed_timeout = kFixedTimeout;  // shortened by tests only
};

class ClientContext {
 public:
  // "起不来 HTTP 客户端：{}" when libcurl cannot be set up.
  static ClientResult<ClientContext> create(const ClientSettings& settings);

  [[nodiscard]] const std::string& server() const { return server_; }
  // The client whose whole-exchange limit is the tool-call time-out, or the fixed one.
  [[nodiscard]] const quarn_core::http::Client& call_http() const { return call_http_; }
  [[nodiscard]] const quarn_core::http::Client& fixed_http() const { return fixed_http_; }

 private:
  ClientContext(std::string server, quarn_core::http::Client call, quarn_core::http::Client fixed)
      : server_(std::move(server)), call_http_(std::move(call)), fixed_http_(std::move(fixed)) {}
  std::string server_;
  quarn_core::http::Client call_http_;
  quarn_core::http::Client fixed_http_;
};

// The JSON-RPC body of one request: id 1, members in byte order.
[[nodiscard]] std::string mcp_body(std::string_view method, const json::Object& params);

// POSTs `body` to `url` through `http`; the reply's `result` (null when it has
// none or is not an object), or the failure of the exchange. The HTTP status
// is not examined.
[[nodiscard]] ClientResult<json::Value> mcp_request(const ClientContext& ctx,
                                                    const quarn_core::http::Client& http,
                                                    const std::string& url, std::string body);

// One method on `<server>/mcp`: "tools/call" under the tool-call time-out,
// every other method under the fixed one.
[[nodiscard]] ClientResult<json::Value> block_on_mcp(const ClientContext& ctx,
                                                     std::string_view method,
                                                     const json::Object& params);

// `result.tools` of "tools/list" when it is an array, else empty.
[[nodiscard]] ClientResult<json::Array> list_tools(const ClientContext& ctx);

// GET of a JSON route under the fixed time-out; a status outside 2xx fails.
[[nodiscard]] ClientResult<json::Value> get_json(const ClientContext& ctx, const std::string& url);

// Command-line text as the JSON value the property's schema (null: none)
// declares; the error is the message to show.
[[nodiscard]] std::expected<json::Value, std::string> typed_tool_arg(const json::Value* schema,
                                                                     std::string_view name,
                                                                     std::string_view text);

// The text entries of the schema's `required` array, in order.
[[nodiscard]] std::vector<std::string> missing_required(const json::Value& input_schema);

}  // namespace quarn_client
