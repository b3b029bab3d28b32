#include "server/mcp_api/mcp_post.hpp"

#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/json/describe.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/record/read.hpp"
#include "core/text/white_space.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/about/health_info.hpp"
#include "server/mcp_api/call_tool.hpp"
#include "server/mcp_api/tool_catalog.hpp"
#include "server/app_state.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/plugins_api/local_request.hpp"

namespace halvane::mcp_api {

namespace json = quarn_core::json;

namespace {

constexpr std::string_view kInstructions =
    "你是 Halvane 工业组态与监控服务端。原则：1) 现阶段严格只读现场设备，绝不向 PLC/ULTO "
    "写入任何变量值；2) 需求模糊时先向用户澄清 1–3 个工艺边界问题，不凭空编造物流连线；3) "
    "新建或修改画面先做 quarn_check（8 条拓扑规则 T1–T8 + 几何碰撞）；4) 绑点优先调用 "
    "quarn_auto_bind，遇到歧义候选先问用户；5) 点表改名/删除、报警规则修改等高影响改动先调用 "
    "quarn_plan_change 检查影响范围，用户确认后再调用 quarn_apply_plan 执行；6) 开发插件先读 "
    "quarn_plugin_spec，按 scaffold → validate → try → install（出计划，用户确认后 apply）"
    "的顺序做，插件同样不能往设备写值。";

json::Value invalid_request(std::string_view message) {
  return rpc_error(nullptr, kInvalidRequest, fmt::format("无效的 JSON-RPC 请求：{}", message));
}

const json::Value* member(const json::Value& v, std::string_view key) {
  const json::Object* o = v.if_object();
  return o ? o->find(key) : nullptr;
}

json::Value initialize_result(const json::Value& params) {
  const json::Value* asked = member(params, "protocolVersion");
  return json::Object{
      {"protocolVersion", asked && asked->is_string() ? *asked : json::Value(kProtocolVersion)},
      {"capabilities", json::Object{{"tools", json::Object{{"listChanged", false}}}}},
      {"serverInfo", json::Object{{"name", "halvane"}, {"version", about::kProductVersion}}},
      {"instructions", kInstructions},
  };
}

json::Value tools_list_result(const AppState& state) {
  json::Array tools;
  for (json::Value& d : tool_catalog(state.plugins.get())) {
    if (json::Object* o = d.if_object()) o->erase("x_category");
    tools.push_back(std::move(d));
  }
  json::Object out;
  out.insert_or_assign("tools", std::move(tools));
  return out;
}

http::Response envelope_reply(const json::Value& body) {
  return http::Response::json(200, json::to_compact(body));
}

// The elements of a batch, each as its own text, in order.
std::vector<std::string_view> batch_elements(std::string_view body) {
  std::vector<std::string_view> out;
  json::Reader r(body);
  if (!r.peek() || !r.begin_array()) return out;
  while (true) {
    auto more = r.next_element();
    if (!more || !*more) break;
    if (!r.peek()) break;
    const std::size_t start = r.offset();
    if (!r.skip_value()) break;
    out.push_back(body.substr(start, r.offset() - start));
  }
  return out;
}

}  // namespace

std::optional<JsonRpcRequest> read_request(std::string_view text, std::string& message) {
  json::Reader probe(text);
  if (auto next = probe.peek(); next && *next == json::Next::array) {
    message = quarn_core::record::msg::invalid_type(json::kFoundSequence, "struct JsonRpcRequest");
    return std::nullopt;
  }
  auto request = quarn_core::record::from_text<JsonRpcRequest>(text);
  if (!request) {
    message = request.error().message();
    return std::nullopt;
  }
  if (request->id && request->id->is_null()) request->id.reset();
  return std::move(*request);
}

// Member by member, so the result tree is moved rather than copied (a braced
// list of members can only be copied from).
json::Value rpc_result(json::Value id, json::Value result) {
  json::Object out;
  out.insert_or_assign("id", std::move(id));
  out.insert_or_assign("jsonrpc", "2.0");
  out.insert_or_assign("result", std::move(result));
  return out;
}

json::Value rpc_error(json::Value id, std::int64_t code, std::string message) {
  return json::Object{{"error", json::Object{{"code", code}, {"message", std::move(message)}}},
                      {"id", std::move(id)},
                      {"jsonrpc", "2.0"}};
}

json::Value missing_tool_name(json::Value id) {
  return rpc_error(std::move(id), kInvalidParams, "tools/call 缺少工具名 params.name");
}

quarn_core::Async<std::optional<json::Value>> answer_request(
    const ToolRoutes& routes, const AppState& state, JsonRpcRequest request, bool local,
    const std::function<quarn_core::Async<void>()>& caller_gone) {
  if (!request.id || request.method.starts_with("notifications/")) co_return std::nullopt;
  json::Value id = std::move(*request.id);
  const std::string& method = request.method;
  if (method == "ping") co_return rpc_result(std::move(id), json::Object{});
  if (method == "initialize") co_return rpc_result(std::move(id), initialize_result(request.params));
  if (method == "tools/list") co_return rpc_result(std::move(id), tools_list_result(state));
  if (method == "tools/call") {
    const json::Value* name_value = member(request.params, "name");
    const std::string name = name_value && name_value->is_string()
                                 ? std::string(quarn_core::text::trim(name_value->as_string()))
                                 : std::string();
    if (name.empty()) co_return missing_tool_name(std::move(id));
    json::Object* params = request.params.if_object();
    json::Value* given = params ? params->find("arguments") : nullptr;
    json::Value arguments = given ? std::move(*given) : json::Value(json::Object{});
    if (caller_gone && ends_with_caller(routes, name)) {
      using namespace boost::asio::experimental::awaitable_operators;
      auto raced =
          co_await (call_tool(routes, state, name, std::move(arguments), local) || caller_gone());
      // Nobody is left to read an answer.
      if (raced.index() == 1) co_return std::nullopt;
      co_return rpc_result(std::move(id), std::move(std::get<0>(raced)));
    }
    json::Value result = co_await call_tool(routes, state, name, std::move(arguments), local);
    co_return rpc_result(std::move(id), std::move(result));
  }
  co_return rpc_error(std::move(id), kMethodNotFound, fmt::format("不支持的 MCP 方法：{}", method));
}

quarn_core::Async<std::optional<json::Value>> answer_request(const ToolRoutes& routes,
                                                             const AppState& state,
                                                             JsonRpcRequest request, bool local) {
  const std::function<quarn_core::Async<void>()> no_watch;
  co_return co_await answer_request(routes, state, std::move(request), local, no_watch);
}

quarn_core::Async<http::Response> mcp_post(const AppState& state, http::Request& request) {
  co_return co_await mcp_post_with(default_tool_routes(), state, request);
}

quarn_core::Async<http::Response> mcp_post_with(const ToolRoutes& routes, const AppState& state,
                                                http::Request& request) {
  auto body = co_await http::read_json_body(request);
  if (!body) co_return std::move(body.error());
  const std::string_view text = *body;

  if (auto st = json::skip_document(text); !st) {
    const quarn_core::record::RecordDecodeError cause(std::move(st.error()));
    http::Response refusal = http::Response::json(
        400, json::to_compact(rpc_error(nullptr, kParseError,
                                        "Failed to parse the request body as JSON: " +
                                            http::decode_cause(cause))));
    co_return refusal;
  }

  const bool local = plugins_api::is_local_request(request.headers());
  json::Reader probe(text);
  const bool batch = probe.peek() == json::Next::array;
  if (!batch) {
    std::string message;
    auto one = read_request(text, message);
    if (!one) co_return envelope_reply(invalid_request(message));
    auto reply =
        co_await answer_request(routes, state, std::move(*one), local, request.close_watch());
    if (!reply) co_return http::Response(202);
    co_return envelope_reply(*reply);
  }

  const std::vector<std::string_view> elements = batch_elements(text);
  if (elements.empty())
    co_return envelope_reply(invalid_request(
        quarn_core::record::msg::invalid_length(0, "at least one request in a batch")));
  // One after another, in array order: a batch may save a screen and then check it.
  json::Array replies;
  for (std::string_view element : elements) {
    std::string message;
    auto one = read_request(element, message);
    if (!one) {
      replies.push_back(invalid_request(message));
      continue;
    }
    auto reply =
        co_await answer_request(routes, state, std::move(*one), local, request.close_watch());
    if (reply) replies.push_back(std::move(*reply));
  }
  if (replies.empty()) co_return http::Response(202);
  co_return envelope_reply(json::Value(std::move(replies)));
}

}  // namespace halvane::mcp_api
