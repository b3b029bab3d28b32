/*
 * Turns a list of change records into display lines, passing over elements that do not fit instead
 * of reporting them. Lookups go through two small helpers, so an absent member and an explicit
 * null are treated alike, and the lines keep the order of the input.
 */
#include "server/backup/change_lines.hpp"

#include <fmt/format.h>

#include "core/json/emitter.hpp"

namespace halvane::backup {

namespace json = quarn_core::json;

namespace {

// The null is static because a reference is returned and must outlive the call; a found value
// belongs to `o`.
const json::Value& member_or_null(const json::Object& o, std::string_view key) {
  static const json::Value kNull;
  const json::Value* v = o.find(key);
  return v ? *v : kNull;
}

bool non_empty_array(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->is_array() && !v->as_array().empty();
}

}  // namespace

std::vector<std::string> change_lines(const json::Value& changes) {
  std::vector<std::string> lines;
  const json::Array* elements = changes.if_array();
  if (!elements) return lines;
  for (const json::Value& element : *elements) {
    const json::Object* entry = element.if_object();
    if (!entry) continue;
    const json::Value& before = member_or_null(*entry, "before");
    const json::Value& after = member_or_null(*entry, "after");
    // Value equality keeps the three number kinds apart, as the rule asks.
    if (before == after && !non_empty_array(*entry, "added") && !non_empty_array(*entry, "removed"))
      continue;
    // With no label, 3 before and nothing after, the line is " 3→null", leading space included.
    const std::string* label = member_or_null(*entry, "label").if_string();
    lines.push_back(fmt::format("{} {}→{}", label ? *label : std::string(), json::to_compact(before),
                                json::to_compact(after)));
  }
  return lines;
}

}  // namespace halvane::backup
