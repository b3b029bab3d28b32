#include "server/plugins_api/tool_result.hpp"

#include <utility>

#include "core/json/emitter.hpp"

namespace halvane::plugins_api {

namespace json = quarn_core::json;

json::Value tool_result(json::Value value, bool is_error) {
  // The pretty writer cannot fail on a value tree, so there is no compact fallback.
  std::string text = value.is_string() ? std::move(value.as_string()) : json::to_pretty(value);
  // Built member by member: a braced list would copy the text and the content.
  json::Object block;
  block.insert_or_assign("text", std::move(text));
  block.insert_or_assign("type", "text");
  json::Array content;
  content.emplace_back(std::move(block));
  json::Object out;
  out.insert_or_assign("content", std::move(content));
  out.insert_or_assign("isError", is_error);
  return out;
}

json::Value tool_error(std::string message) {
  return tool_result(json::Object{{"error", std::move(message)}}, true);
}

}  // namespace halvane::plugins_api
