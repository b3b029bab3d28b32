#include "server/plugins_api/tool_result.hpp"

#include <utility>

#include "core/json/emitter.hpp"

namespace halvane::plugins_api {

namespace json = quarn_core::json;

json::Value tool_result(json::Value value, bool is_error) {
  // The pretty writer cannot fail on a value tree, so there is no compact fallback.
  std::string text = value.is_string() ? std::move(value.as_string()) : json::to_pretty(value);
  json::Array content;
  content.emplace_back(json::Object{{"type", "text"}, {"text", std::move(text)}});
  return json::Object{{"content", std::move(content)}, {"isError", is_error}};
}

json::Value tool_error(std::string message) {
  return tool_result(json::Object{{"error", std::move(message)}}, true);
}

}  // namespace halvane::plugins_api
