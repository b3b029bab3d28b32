/*
 * Looks up members of loosely typed tool objects, checking each type before use, so a malformed
 * tool reads as having no such member instead of failing.
 */
#include "plugins/host/tool_objects.hpp"

namespace quarn_plugins::host {

// The pointer leads into `tool` and lasts no longer than it does.
const std::string* tool_text(const quarn_core::json::Value& tool, std::string_view key) {
  const auto* o = tool.if_object();
  if (!o) return nullptr;
  const auto* v = o->find(key);
  return v ? v->if_string() : nullptr;
}

std::string tool_name(const quarn_core::json::Value& tool) {
  const std::string* n = tool_text(tool, "name");
  return n ? *n : std::string();
}

bool declares_read_only(const quarn_core::json::Value& tool) {
  const auto* o = tool.if_object();
  if (!o) return false;
  const auto* a = o->find("annotations");
  if (!a || !a->is_object()) return false;
  const auto* hint = a->as_object().find("readOnlyHint");
  // A hint of "true" as text or 1 as a number does not count.
  return hint && hint->is_bool() && hint->as_bool();
}

const quarn_core::json::Value* find_tool(const std::vector<quarn_core::json::Value>& tools,
                                         std::string_view name) {
  for (const auto& t : tools) {
    const std::string* n = tool_text(t, "name");
    if (n && *n == name) return &t;
  }
  return nullptr;
}

}  // namespace quarn_plugins::host
