/*
 * Carries the command-line client's requests to the server and turns each reply into a JSON value
 * or a worded ClientError. ClientContext::create builds two HTTP clients that differ in their
 * whole-exchange limit; block_on_mcp picks one and hands it with the body from mcp_body to
 * mcp_request, while get_json stays with the fixed one. Both exchanges first ask whether a reply
 * head arrived, then check the size cap, then parse; get_json also refuses a bad status before the
 * last two. The schema helpers at the end touch no network: they read a tool's input schema for
 * typing arguments and naming the required ones.
 */
#include "client/client_transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/text/white_space.hpp"
#include "core/http/reason_phrase.hpp"

namespace quarn_client {

namespace http = quarn_core::http;

namespace {

// libcurl takes its limit in milliseconds; a huge --timeout stays a long wait.
std::chrono::milliseconds call_limit(std::uint64_t secs) {
  // The cap is 3,153,600,000 seconds, so the product below is about 3.15e12 and fits a signed
  // 64-bit count. Uncapped, UINT64_MAX seconds would become -1 in the cast, a negative limit.
  constexpr std::uint64_t kMaxSecs = std::uint64_t{100} * 365 * 24 * 3600;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(secs, kMaxSecs)) * 1000);
}

ClientResult<http::Client> make_client(std::chrono::milliseconds total) {
  http::ClientOptions options;
  options.total_timeout = total;
  options.connect_timeout = kConnectTimeout;
  options.proxy = http::ProxyPolicy::direct;  // a server on this computer or the LAN
  auto client = http::Client::create(std::move(options));
  // A set-up failure says nothing about the server, so it is not marked unreachable.
  if (!client)
    return std::unexpected(
        ClientError{fmt::format("起不来 HTTP 客户端：{}", client.error().message()), false});
  return std::move(*client);
}

// The send failures before a reply head: a time-out, or the server not there.
ClientError send_failure(const ClientContext& ctx, const http::Response& reply) {
  // A time-out is told apart first because it leaves `unreachable` false: a server that is slow to
  // answer may well be running.
  if (reply.failure == http::Failure::timed_out)
    return {fmt::format("{} 没在限定时间内回话（--timeout 调长）", ctx.server()), false};
  return {fmt::format("连不上 QUARN 服务 {}：服务没在跑，或地址不对（--server 指定）", ctx.server()),
          true};
}

std::string status_text(long status) {
  return quarn_core::http::status_with_reason(static_cast<unsigned>(status));
}

// A body past the client's cap is not a broken answer: it says what the cap is.
std::optional<ClientError> too_large(const http::Client& http, const std::string& url,
                                     const http::Response& reply) {
  if (reply.failure != http::Failure::body_too_large) return std::nullopt;
  const std::size_t cap = http.options().max_body_bytes;
  // The shift divides by 1,048,576 and rounds down, so the MiB figure is whole: a cap of 1,572,864
  // bytes would read as 1 MiB.
  return ClientError{fmt::format("{} 回的应答太大：超过了客户端 {} 字节（{} MiB）的上限", url, cap,
                                 cap >> 20),
                     false};
}

// A body cut off or late counts as one that is not JSON.
std::optional<json::Value> whole_json(const http::Response& reply) {
  if (!reply.ok()) return std::nullopt;
  auto parsed = json::parse(reply.body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// Both clients are made up front, so a context that exists can serve either limit. The first
// failure ends the set-up with its own message.
ClientResult<ClientContext> ClientContext::create(const ClientSettings& settings) {
  auto call = make_client(call_limit(settings.timeout_secs));
  if (!call) return std::unexpected(call.error());
  auto fixed = make_client(settings.fixed_timeout);
  if (!fixed) return std::unexpected(fixed.error());
  return ClientContext(settings.server, std::move(*call), std::move(*fixed));
}

std::string mcp_body(std::string_view method, const json::Object& params) {
  // The id can be constant: each request is a POST of its own, and mcp_request does not compare
  // the reply's id.
  const json::Object body{{"id", 1}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  return json::to_compact(json::Value(body));
}

ClientResult<json::Value> mcp_request(const ClientContext& ctx, const http::Client& http,
                                      const std::string& url, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.read_error_body = true;  // the status is not examined: a 500 may carry a result
  const http::Response reply = http.send_blocking(request);
  // Only a failure before the head is worded as a sending problem. One that comes after it, such
  // as a body cut off midway, falls through to the checks below.
  if (!reply.head_arrived) return std::unexpected(send_failure(ctx, reply));
  // Asked before the parse, so that the user reads what the cap is instead of the vaguer complaint
  // about a reply that is not MCP.
  if (auto refused = too_large(http, url, reply)) return std::unexpected(std::move(*refused));

  auto parsed = whole_json(reply);
  if (!parsed)
    return std::unexpected(ClientError{
        fmt::format("{} 回的不是 MCP 应答（HTTP {}）", url, status_text(reply.status)), false});
  const json::Object* object = parsed->if_object();
  if (!object) return json::Value();
  // The key's presence decides, and it is looked at before `result`: a reply holding both fails.
  // The server's own message is passed on when it is text; any other shape of error gets the
  // general wording.
  if (const json::Value* error = object->find("error")) {
    const json::Object* detail = error->if_object();
    const json::Value* message = detail ? detail->find("message") : nullptr;
    if (message && message->is_string())
      return std::unexpected(ClientError{message->as_string(), false});
    return std::unexpected(ClientError{"服务端报错", false});
  }
  if (const json::Value* result = object->find("result")) return *result;
  return json::Value();
}

ClientResult<json::Value> block_on_mcp(const ClientContext& ctx, std::string_view method,
                                       const json::Object& params) {
  const bool call = method == "tools/call";
  return mcp_request(ctx, call ? ctx.call_http() : ctx.fixed_http(), ctx.server() + "/mcp",
                     mcp_body(method, params));
}

ClientResult<json::Array> list_tools(const ClientContext& ctx) {
  auto result = block_on_mcp(ctx, "tools/list", json::Object{});
  if (!result) return std::unexpected(result.error());
  if (const json::Object* object = result->if_object())
    if (const json::Value* tools = object->find("tools"); tools && tools->is_array())
      return tools->as_array();
  return json::Array{};
}

ClientResult<json::Value> get_json(const ClientContext& ctx, const std::string& url) {
  http::Request request;
  request.url = url;
  const http::Response reply = ctx.fixed_http().send_blocking(request);
  if (!reply.head_arrived) return std::unexpected(send_failure(ctx, reply));
  // A refused status is reported by its number alone, so unlike mcp_request this request does not
  // ask for the body of an error reply.
  if (reply.status < 200 || reply.status > 299)
    return std::unexpected(
        ClientError{fmt::format("{} 回 HTTP {}", url, status_text(reply.status)), false});
  if (auto refused = too_large(ctx.fixed_http(), url, reply))
    return std::unexpected(std::move(*refused));
  auto parsed = whole_json(reply);
  if (!parsed) return std::unexpected(ClientError{fmt::format("{} 回的不是 JSON", url), false});
  return std::move(*parsed);
}

std::expected<json::Value, std::string> typed_tool_arg(const json::Value* schema,
                                                       std::string_view name,
                                                       std::string_view text) {
  // The type to assume when there is no schema, or its `type` is missing or not text; tool_help
  // shows the same default.
  std::string type = "string";
  if (const json::Object* object = schema ? schema->if_object() : nullptr)
    if (const json::Value* t = object->find("type"); t && t->is_string()) type = t->as_string();

  // Taken before any parsing, so that 123 or true given for a text property stays text.
  if (type == "string") return json::Value(text);
  if (type == "array") {
    // A JSON array is taken as it stands. Text that parses to something else is still split: 5
    // becomes the one-element list ["5"].
    if (auto parsed = json::parse(text); parsed && parsed->is_array()) return std::move(*parsed);
    json::Array pieces;
    std::string_view rest = text;
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view piece = quarn_core::text::trim(rest.substr(0, comma));
      // Pieces are trimmed, empty ones dropped, and the rest stay text: "a, b,,c" gives
      // ["a","b","c"], and empty text gives an empty array.
      if (!piece.empty()) pieces.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return json::Value(std::move(pieces));
  }
  // Other types only need the text to be valid JSON. The kind of the parsed value is not compared
  // with `type`, which from here on serves the message.
  if (auto parsed = json::parse(text)) return std::move(*parsed);
  return std::unexpected(fmt::format("{} 要的是 {}，给的是「{}」", name, type, text));
}

// Gives every required name, whatever the user has supplied; a caller that wants the missing ones
// must take away those already given.
std::vector<std::string> missing_required(const json::Value& input_schema) {
  std::vector<std::string> names;
  if (const json::Object* object = input_schema.if_object())
    if (const json::Value* required = object->find("required"); required && required->is_array())
      for (const json::Value& entry : required->as_array())
        if (entry.is_string()) names.push_back(entry.as_string());
  return names;
}

}  // namespace quarn_client
