/*
 * Offers a chat turn its tools and runs the calls the turn makes, translating between MCP's JSON
 * and the harness's own types. The spec list is rebuilt from the server state on each request,
 * with the drawing tools appended. A call is tried on the drawing tools first, and whatever they
 * leave unanswered goes through the MCP check. Refusals, oversized replies and real results from
 * there all pass through one conversion, so the turn reads a single form of answer.
 */
#include "server/agent_api/server_tool_host.hpp"

#include <optional>
#include <utility>

#include "agent/widget/widget_tools.hpp"
#include "core/async/run_blocking.hpp"
#include "core/json/emitter.hpp"
#include "server/app_state.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/mcp_api/checked_call.hpp"
#include "server/mcp_api/tool_catalog.hpp"
#include "server/mcp_api/tool_error.hpp"
#include "server/mcp_api/tool_limits.hpp"

namespace halvane::agent_api {

namespace json = quarn_core::json;
using quarn_agent::harness::ToolCallResult;
using quarn_agent::harness::ToolSpec;

std::vector<ToolSpec> mcp_tool_catalog(const std::vector<json::Value>& descriptors) {
  std::vector<ToolSpec> specs;
  specs.reserve(descriptors.size());
  for (const json::Value& d : descriptors) {
    const json::Object* o = d.if_object();
    const json::Value* name = o ? o->find("name") : nullptr;
    if (name == nullptr || !name->is_string()) continue;
    ToolSpec spec;
    spec.name = name->as_string();
    const json::Value* title = o->find("title");
    // The title falls back to the name, while a missing description just leaves that field at its
    // default.
    spec.title = title && title->is_string() ? title->as_string() : spec.name;
    const json::Value* description = o->find("description");
    if (description && description->is_string()) spec.description = description->as_string();
    const json::Value* schema = o->find("inputSchema");
    // A schema that is present is copied as it stands, whatever its JSON type. Only a missing one
    // is replaced, by an object schema with no properties.
    spec.input_schema =
        schema ? *schema
               : json::Value(json::Object{{"type", "object"}, {"properties", json::Object{}}});
    specs.push_back(std::move(spec));
  }
  return specs;
}

ToolCallResult tool_call_result(const json::Value& result) {
  ToolCallResult out;
  const json::Object* o = result.if_object();
  const json::Value* is_error = o ? o->find("isError") : nullptr;
  // Failure takes an explicit boolean true: a missing isError, or one holding the string "true",
  // leaves ok set.
  out.ok = !(is_error && is_error->is_bool() && is_error->as_bool());
  // Each step yields null when the shape is not the expected one. An empty content list or a first
  // item without string text therefore ends in the fallback, where the whole result is passed on
  // as compact JSON.
  const json::Value* content = o ? o->find("content") : nullptr;
  const json::Array* items = content ? content->if_array() : nullptr;
  const json::Object* first = items && !items->empty() ? items->front().if_object() : nullptr;
  const json::Value* text = first ? first->find("text") : nullptr;
  // Only the first item counts: a snapshot's picture never reaches the model.
  out.text = text && text->is_string() ? text->as_string() : json::to_compact(result);
  return out;
}

std::vector<ToolSpec> ServerToolHost::tool_specs() const {
  std::vector<ToolSpec> specs = mcp_tool_catalog(mcp_api::tool_catalog(state_));
  for (ToolSpec& spec : quarn_agent::widget::tool_specs()) specs.push_back(std::move(spec));
  return specs;
}

quarn_core::Async<ToolCallResult> ServerToolHost::call_tool(std::string name,
                                                            json::Value arguments) const {
  if (quarn_agent::widget::is_widget_tool(name)) {
    const std::filesystem::path widget_dir = state_.data_dir / "widgets";
    const quarn_core::Clock& clock = state_.runtime->clock;
    // A drawing is written as a page file and the folder pruned, so the tool
    // runs on the blocking pool.
    std::optional<ToolCallResult> drawn = co_await quarn_core::run_blocking(
        [&] { return quarn_agent::widget::execute_tool(widget_dir, name, arguments, clock); });
    if (drawn) co_return std::move(*drawn);
  }
  // The road of a tools/call on /mcp: the same check, the same refusals.
  mcp_api::ToolCallOutcome outcome =
      co_await mcp_api::checked_call(state_, name, std::move(arguments), local_);
  if (!outcome.result) co_return tool_call_result(mcp_api::tool_error(outcome.refusal));
  ToolCallResult out = tool_call_result(*outcome.result);
  // Held to the cap of a reply on /mcp: the tool has run, its text is not passed on.
  constexpr std::size_t kCap = mcp_api::kMaxReplyBytes;
  // Measured in bytes on the extracted text, not on the whole JSON result; a text of exactly kCap
  // bytes still passes.
  if (out.text.size() > kCap)
    co_return tool_call_result(mcp_api::tool_error(mcp_api::reply_too_large_text(kCap)));
  co_return out;
}

}  // namespace halvane::agent_api
