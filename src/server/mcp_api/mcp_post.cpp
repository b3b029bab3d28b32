#include "server/about/health_info.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/run_blocking.hpp"
#include "core/json/describe.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/record/read.hpp"
#include "core/text/white_space.hpp"
#include "server/app_state.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/mcp_api/call_tool.hpp"
#include "server/mcp_api/checked_call.hpp"
#include "server/mcp_api/mcp_post.hpp"
#include "server/mcp_api/tool_args.hpp"
#include "server/mcp_api/tool_catalog.hpp"
#include "server/mcp_api/tool_schema.hpp"
#include "server/peer/local_request.hpp"

namespace halvane::mcp_api {

namespace asio = boost::asio;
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

json::Value initialize_result(const json::Value& params) {
  const json::Value* asked = arg_value(params, "protocolVersion");
  return json::Object{
      {"protocolVersion", asked && asked->is_string() ? *asked : json::Value(kProtocolVersion)},
      {"capabilities", json::Object{{"tools", json::Object{{"listChanged", false}}}}},
      {"serverInfo", json::Object{{"name", "halvane"}, {"version", about::kProductVersion}}},
      {"instructions", kInstructions},
  };
}

json::Value tools_list_result(const AppState& state) {
  json::Array tools;
  for (json::Value& d : tool_catalog(state)) {
    if (json::Object* o = d.if_object()) o->erase("x_category");
    tools.push_back(std::move(d));
  }
  json::Object out;
  out.insert_or_assign("tools", std::move(tools));
  return out;
}

// A request answered with tools_list_reply: the same checks answer_request
// makes before it lists the tools.
bool lists_tools(const JsonRpcRequest& request) {
  return request.id && request.method == "tools/list" && !request.params.is_array();
}

http::Response envelope_reply(const json::Value& body) {
  return http::Response::json(200, json::to_compact(body));
}

// Below this a body is read, and a reply written, on the loop: a hop to the
// pool would cost more than the work.
constexpr std::size_t kOnLoopBytes = 64 * 1024;

// Whether the object's text has an `id` member, whatever its value.
bool has_id_member(std::string_view text) {
  json::Reader r(text);
  if (r.peek() != json::Next::object || !r.begin_object()) return false;
  while (true) {
    auto key = r.next_key();
    if (!key || !*key) return false;
    if ((*key)->view == "id") return true;
    if (!r.skip_value()) return false;
  }
}

// The body checked as JSON and, for a batch, cut into its elements' texts.
struct Scanned {
  std::optional<json::ReadError> parse_error;
  bool batch = false;
  std::vector<std::string_view> elements;  // in order; at most the limit plus one
};

Scanned scan_body(std::string_view body, std::size_t max_elements) {
  Scanned out;
  if (auto st = json::skip_document(body); !st) {
    out.parse_error = std::move(st.error());
    return out;
  }
  json::Reader r(body);
  out.batch = r.peek() == json::Next::array;
  if (!out.batch || !r.begin_array()) return out;
  while (out.elements.size() <= max_elements) {
    auto more = r.next_element();
    if (!more || !*more) break;
    if (!r.peek()) break;
    const std::size_t start = r.offset();
    if (!r.skip_value()) break;
    out.elements.push_back(body.substr(start, r.offset() - start));
  }
  return out;
}

quarn_core::Async<std::optional<JsonRpcRequest>> read_element(std::string_view text,
                                                              std::string& message) {
  if (text.size() < kOnLoopBytes) co_return read_request(text, message);
  co_return co_await quarn_core::run_blocking([&] { return read_request(text, message); });
}

// The bytes of the strings in the content blocks of a reply's result: nearly
// all of a large reply, known without writing it.
std::size_t content_bytes(const json::Value& envelope) {
  const json::Value* result = arg_value(envelope, "result");
  const json::Value* content = result ? arg_value(*result, "content") : nullptr;
  const json::Array* blocks = content ? content->if_array() : nullptr;
  if (!blocks) return 0;
  std::size_t bytes = 0;
  for (const json::Value& block : *blocks) {
    for (std::string_view key : {"text", "data"}) {
      const json::Value* v = arg_value(block, key);
      if (const std::string* s = v ? v->if_string() : nullptr) bytes += s->size();
    }
  }
  return bytes;
}

// A batch's replies are written on the pool from this size on: the loop is
// shared with every other connection, and a batch runs up to a hundred of them.
constexpr std::size_t kBatchOnLoopBytes = 8 * 1024;

quarn_core::Async<std::string> compact_text(const json::Value& reply,
                                            std::size_t on_loop_below = kOnLoopBytes) {
  if (content_bytes(reply) < on_loop_below) co_return json::to_compact(reply);
  co_return co_await quarn_core::run_blocking([&] { return json::to_compact(reply); });
}

json::Value single_too_large(json::Value id, std::size_t cap) {
  return rpc_error(std::move(id), kReplyTooLarge, reply_too_large_text(cap));
}

json::Value reply_too_large(json::Value id, std::size_t cap, bool ran) {
  return rpc_error(std::move(id), kReplyTooLarge,
                   ran ? fmt::format("批量回复超过 {} 字节上限：此请求已执行，结果未能返回", cap)
                       : fmt::format("批量回复超过 {} 字节上限：此请求未执行", cap));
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
  if (request->jsonrpc != "2.0") {
    message = fmt::format("jsonrpc 必须是 \"2.0\"，收到的是 \"{}\"", request->jsonrpc);
    return std::nullopt;
  }
  // The reader takes a null id for none; an id member makes a request all the same.
  if (!request->id && has_id_member(text)) request->id = json::Value(nullptr);
  if (request->id && !request->id->is_null() && !request->id->is_string() &&
      !request->id->is_number()) {
    message = fmt::format("id 必须是字符串、数字或 null，收到的是 {}", json_type_word(*request->id));
    return std::nullopt;
  }
  if (!request->params.is_null() && !request->params.is_object() && !request->params.is_array()) {
    message = fmt::format("params 必须是对象或数组，收到的是 {}", json_type_word(request->params));
    return std::nullopt;
  }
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

namespace {

// The fixed tools' part of the tools/list array, each without `x_category`,
// joined by commas: they never change while the program runs, so they are
// written once.
const std::string& fixed_tools_text() {
  static const std::string text = [] {
    json::Emitter e(json::Style::compact);
    e.begin_array();
    for (const json::Value& d : tool_catalog(LentDescriptors{})) {
      const json::Object* o = d.if_object();
      if (!o) {
        e.value(d);
        continue;
      }
      e.begin_object();
      for (const auto& [k, v] : *o)
        if (k != "x_category") e.member(k, v);
      e.end_object();
    }
    e.end_array();
    std::string array = std::move(e).take();
    return array.substr(1, array.size() - 2);
  }();
  return text;
}

// The parts of the envelope tools_list_reply writes, so a batch can size it
// and join it straight onto its reply, with no text of its own per request.
struct ToolsListParts {
  // Keys in byte order, as the tree of rpc_result and tools_list_result holds them.
  static constexpr std::string_view kHead = R"({"id":)";
  static constexpr std::string_view kMiddle = R"(,"jsonrpc":"2.0","result":{"tools":[)";
  static constexpr std::string_view kTail = "]}}";

  std::shared_ptr<const LentDescriptors> lent;
  const std::string& fixed;
  std::string id_text;

  ToolsListParts(const AppState& state, const json::Value& id)
      : lent(lent_descriptors(state)),
        fixed(fixed_tools_text()),
        id_text(json::to_compact(id)) {}

  [[nodiscard]] bool comma() const { return !fixed.empty() && !lent->listed.empty(); }
  [[nodiscard]] std::size_t size() const {
    return kHead.size() + id_text.size() + kMiddle.size() + fixed.size() + (comma() ? 1 : 0) +
           lent->listed.size() + kTail.size();
  }
  void append_to(std::string& out) const {
    out += kHead;
    out += id_text;
    out += kMiddle;
    out += fixed;
    if (comma()) out += ',';
    out += lent->listed;
    out += kTail;
  }
};

}  // namespace

std::string tools_list_reply(const AppState& state, const json::Value& id) {
  const ToolsListParts parts(state, id);
  std::string out;
  out.reserve(parts.size());
  parts.append_to(out);
  return out;
}

quarn_core::Async<std::optional<json::Value>> answer_request(
    const ToolRoutes& routes, const AppState& state, JsonRpcRequest request, bool local,
    const std::function<quarn_core::Async<void>()>& caller_gone) {
  if (!request.id) co_return std::nullopt;
  json::Value id = std::move(*request.id);
  const std::string& method = request.method;
  const bool known = method == "ping" || method == "initialize" || method == "tools/list" ||
                     method == "tools/call";
  if (!known)
    co_return rpc_error(std::move(id), kMethodNotFound, fmt::format("不支持的 MCP 方法：{}", method));
  // Every method here takes its parameters by name.
  if (request.params.is_array())
    co_return rpc_error(std::move(id), kInvalidParams,
                        fmt::format("{} 的 params 必须是对象，收到的是 array", method));
  if (method == "ping") co_return rpc_result(std::move(id), json::Object{});
  if (method == "initialize") co_return rpc_result(std::move(id), initialize_result(request.params));
  if (method == "tools/list") co_return rpc_result(std::move(id), tools_list_result(state));

  const json::Value* name_value = arg_value(request.params, "name");
  const std::string name = name_value && name_value->is_string()
                               ? std::string(quarn_core::text::trim(name_value->as_string()))
                               : std::string();
  if (name.empty()) co_return missing_tool_name(std::move(id));
  json::Object* params = request.params.if_object();
  json::Value* given = params ? params->find("arguments") : nullptr;
  // No arguments, or null, is a call without any.
  json::Value arguments = given && !given->is_null() ? std::move(*given) : json::Value(json::Object{});
  ToolCallOutcome outcome =
      co_await checked_call(routes, state, name, std::move(arguments), local, caller_gone);
  if (!outcome.refusal.empty())
    co_return rpc_error(std::move(id), kInvalidParams, std::move(outcome.refusal));
  if (!outcome.result) co_return std::nullopt;
  co_return rpc_result(std::move(id), std::move(*outcome.result));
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
                                                http::Request& request, BatchLimits limits) {
  auto body = co_await http::read_json_body(request);
  if (!body) co_return std::move(body.error());
  const std::string_view text = *body;
  const std::size_t max_elements = limits.max_elements;

  Scanned scanned;
  if (text.size() < kOnLoopBytes) {
    scanned = scan_body(text, max_elements);
  } else {
    scanned = co_await quarn_core::run_blocking([&] { return scan_body(text, max_elements); });
  }
  if (scanned.parse_error) {
    const quarn_core::record::RecordDecodeError cause(std::move(*scanned.parse_error));
    http::Response refusal = http::Response::json(
        400, json::to_compact(rpc_error(nullptr, kParseError,
                                        "Failed to parse the request body as JSON: " +
                                            http::decode_cause(cause))));
    co_return refusal;
  }

  const bool local = peer::is_local_request(request.headers());
  if (!scanned.batch) {
    std::string message;
    auto one = co_await read_element(text, message);
    if (!one) co_return envelope_reply(invalid_request(message));
    if (lists_tools(*one)) co_return http::Response::json(200, tools_list_reply(state, *one->id));
    const json::Value id = one->id.value_or(json::Value(nullptr));
    auto reply =
        co_await answer_request(routes, state, std::move(*one), local, request.close_watch());
    if (!reply) co_return http::Response(202);
    std::string out = co_await compact_text(*reply);
    if (out.size() > limits.max_reply_bytes)
      co_return envelope_reply(single_too_large(id, limits.max_reply_bytes));
    co_return http::Response::json(200, std::move(out));
  }

  const std::vector<std::string_view>& elements = scanned.elements;
  if (elements.empty())
    co_return envelope_reply(invalid_request(
        quarn_core::record::msg::invalid_length(0, "at least one request in a batch")));
  if (elements.size() > max_elements)
    co_return envelope_reply(
        invalid_request(fmt::format("一个批量最多 {} 个请求", max_elements)));

  // One after another, in array order: a batch may save a screen and then check
  // it. Each reply is written to text as soon as it is made, so the trees of a
  // batch never stand in memory together, and the writing hands the loop back.
  const std::size_t cap = limits.max_reply_bytes;
  constexpr std::size_t kReplyMargin = 32;
  std::string out = "[";
  bool full = false;
  bool any = false;
  auto append = [&out, &any](std::string_view piece) {
    if (any) out += ',';
    out += piece;
    any = true;
  };
  const auto executor = co_await asio::this_coro::executor;
  for (std::size_t at = 0; at < elements.size(); ++at) {
    const std::string_view element = elements[at];
    // Between two elements the loop serves its other connections: a batch
    // of quick answers would otherwise hold it for the whole batch.
    if (at > 0) co_await asio::post(executor, asio::use_awaitable);
    std::string message;
    auto one = co_await read_element(element, message);
    if (!one) {
      append(json::to_compact(invalid_request(message)));
      continue;
    }
    if (!one->id) {
      if (!full) (void)co_await answer_request(routes, state, std::move(*one), local,
                                            request.close_watch());
      continue;
    }
    if (full) {
      json::Value id = std::move(*one->id);
      append(json::to_compact(reply_too_large(std::move(id), cap, false)));
      continue;
    }
    json::Value id = *one->id;
    // A listing is joined onto the reply from its parts; any other reply is
    // written to a piece first.
    std::optional<ToolsListParts> listing;
    std::string piece;
    if (lists_tools(*one)) {
      listing.emplace(state, id);
    } else {
      auto reply =
          co_await answer_request(routes, state, std::move(*one), local, request.close_watch());
      if (!reply) continue;
      piece = co_await compact_text(*reply, kBatchOnLoopBytes);
    }
    const std::size_t piece_size = listing ? listing->size() : piece.size();
    if (out.size() + piece_size + 2 > cap) {
      full = true;
      append(json::to_compact(reply_too_large(std::move(id), cap, true)));
      continue;
    }
    // Room for the rest at this reply's size, up to the cap: a batch of
    // like requests grows its reply once instead of copying it over and
    // over on the loop (the room is address space until it is written).
    // Like replies differ by their ids' digits, hence the margin per reply.
    if (out.capacity() < out.size() + piece_size + 1)
      out.reserve(std::min(cap + 2, out.size() + (piece_size + kReplyMargin) *
                                                     (elements.size() - at) + 1));
    if (listing) {
      if (any) out += ',';
      listing->append_to(out);
      any = true;
    } else {
      append(piece);
    }
  }
  if (!any) co_return http::Response(202);
  out += ']';
  co_return http::Response::json(200, std::move(out));
}

}  // namespace halvane::mcp_api
