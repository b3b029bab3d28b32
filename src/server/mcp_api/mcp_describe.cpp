/*
 * Answers the two GET requests that describe the MCP endpoint, each as compact JSON built anew
 * from the tool catalogue and the bound address. mcp_get first inspects the Accept header and
 * refuses a request for an event stream; otherwise it sends a short description with the tool
 * count. mcp_info sends the full table, for which tool_row flattens each catalogue descriptor into
 * a row with defaults for whatever is absent or of the wrong type.
 */
#include "server/mcp_api/mcp_describe.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "core/json/emitter.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/white_space.hpp"
#include "server/about/health_info.hpp"
#include "server/app_state.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/mcp_api/mcp_post.hpp"
#include "server/mcp_api/tool_catalog.hpp"

namespace halvane::mcp_api {

namespace json = quarn_core::json;

namespace {

constexpr std::string_view kDefaultListen = "127.0.0.1:8620";
constexpr std::string_view kOtherCategory = "其他";
constexpr std::string_view kNoEventStream = "此端点不提供事件流，请用 POST 发送 JSON-RPC 请求";

// The tools that act only through a confirmed change plan.
constexpr std::array<std::string_view, 4> kPlanTools = {
    "quarn_apply_plan", "quarn_plan_change", "quarn_plugin_toggle", "quarn_plugin_install"};

// A missing key and a value that is not a string both give the fallback. An empty string counts as
// present and is kept.
std::string text_or(const json::Object& o, std::string_view key, std::string_view fallback) {
  const json::Value* v = o.find(key);
  return v && v->is_string() ? v->as_string() : std::string(fallback);
}

// None while no address is held. The two replies then differ: mcp_description gives the bare path
// "/mcp", mcp_info_value gives kDefaultListen.
std::optional<std::string> bound_text(const AppState& state) {
  const auto address = state.bound_addr->get();
  if (!address) return std::nullopt;
  return address->to_string();
}

// A q parameter of zero ("0", "0.", "0.000") withdraws the entry.
bool zero_quality(std::string_view params) {
  // Takes one parameter per pass. For "level=1; Q=0.0" the first pass skips level; the second
  // matches q in either case, finds only zeros after the point and returns true.
  while (!params.empty()) {
    const std::size_t semi = params.find(';');
    std::string_view param = quarn_core::text::trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!quarn_core::text::ascii_iequals(quarn_core::text::trim(param.substr(0, eq)), "q"))
      continue;
    const std::string_view q = quarn_core::text::trim(param.substr(eq + 1));
    // The first q parameter decides, and a malformed one does not count as zero: an empty value,
    // "00" and "0x" all give false.
    if (q.empty() || q[0] != '0') return false;
    if (q.size() == 1) return true;
    if (q[1] != '.') return false;
    // "0." leaves nothing to search and is zero; "0.05" still has a 5 and is not.
    return q.substr(2).find_first_not_of('0') == std::string_view::npos;
  }
  return false;
}

json::Value row_value(const McpToolRow& row) {
  return json::Object{{"category", row.category},     {"description", row.description},
                      {"name", row.name},             {"read_only", row.read_only},
                      {"requires_plan", row.requires_plan}, {"title", row.title}};
}

}  // namespace

McpToolRow tool_row(const json::Value& descriptor) {
  McpToolRow row;
  const json::Object* o = descriptor.if_object();
  if (!o) {
    row.category = kOtherCategory;
    return row;
  }
  row.name = text_or(*o, "name", "");
  // Needs the name read just before, which stands in for a missing title.
  row.title = text_or(*o, "title", row.name);
  row.category = text_or(*o, "x_category", kOtherCategory);
  row.description = text_or(*o, "description", "");
  if (const json::Value* a = o->find("annotations")) {
    if (const json::Object* ao = a->if_object()) {
      const json::Value* hint = ao->find("readOnlyHint");
      // Only a JSON true marks the tool read-only. A missing hint, or the string "true", leaves it
      // counted as one that may write.
      row.read_only = hint && hint->is_bool() && hint->as_bool();
    }
  }
  // Decided by exact name from the list above; nothing in the descriptor can set or clear it.
  for (std::string_view plan_tool : kPlanTools) {
    if (row.name == plan_tool) row.requires_plan = true;
  }
  return row;
}

bool wants_event_stream(const http::HeaderMap& headers) {
  for (std::string_view value : headers.all("Accept")) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      const std::string_view entry = value.substr(0, comma);
      // The entry is cut off before it is tested, so each continue below moves on to the next one
      // and the loop ends.
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      const std::size_t semi = entry.find(';');
      const std::string_view type = quarn_core::text::trim(entry.substr(0, semi));
      if (!quarn_core::text::ascii_iequals(type, "text/event-stream")) continue;
      // A withdrawn entry does not settle the answer: in "text/event-stream;q=0,
      // text/event-stream" the second entry still gives true.
      if (semi != std::string_view::npos && zero_quality(entry.substr(semi + 1))) continue;
      return true;
    }
  }
  return false;
}

json::Value mcp_description(const AppState& state) {
  const auto bound = bound_text(state);
  return json::Object{
      {"name", "halvane"},
      {"version", about::kProductVersion},
      {"protocol", "MCP Streamable HTTP (JSON-RPC 2.0)"},
      {"protocolVersion", kProtocolVersion},
      {"endpoint", bound ? "http://" + *bound + "/mcp" : std::string("/mcp")},
      {"method", "POST"},
      {"read_only_device", true},
      {"tool_count", tool_catalog(state).size()},
  };
}

json::Value mcp_info_value(const AppState& state) {
  json::Array rows;
  std::size_t read_only = 0;
  for (const json::Value& d : tool_catalog(state)) {
    const McpToolRow row = tool_row(d);
    // Counted from the same row that is sent, so the total agrees with the read_only flags in the
    // table.
    if (row.read_only) ++read_only;
    rows.push_back(row_value(row));
  }
  // Taken before the rows are moved into the reply, after which their size could no longer be
  // relied on.
  const std::size_t count = rows.size();
  return json::Object{
      {"server_name", "halvane"},
      {"version", about::kProductVersion},
      {"protocol_version", kProtocolVersion},
      {"transport", "streamable-http"},
      {"path", "/mcp"},
      {"default_listen", bound_text(state).value_or(std::string(kDefaultListen))},
      {"read_only_device", true},
      {"tool_count", count},
      {"read_only_tool_count", read_only},
      {"tools", std::move(rows)},
  };
}

quarn_core::Async<http::Response> mcp_get(const AppState& state, http::Request& request) {
  if (wants_event_stream(request.headers())) {
    http::Response refusal =
        http::Response::json(405, json::to_compact(json::Object{{"error", kNoEventStream}}));
    // HTTP requires a 405 answer to name the methods that are allowed.
    refusal.headers().add("Allow", "POST");
    co_return refusal;
  }
  co_return http::Response::json(200, json::to_compact(mcp_description(state)));
}

// The request is not looked at, so an Accept header that mcp_get would refuse makes no difference
// here.
quarn_core::Async<http::Response> mcp_info(const AppState& state, http::Request& /*request*/) {
  co_return http::Response::json(200, json::to_compact(mcp_info_value(state)));
}

}  // namespace halvane::mcp_api
