#include "agent/harness/tool_rules.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/json/reader.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace quarn_agent::harness {

namespace json = quarn_core::json;

std::string clip_chars(std::string_view text, std::size_t n) {
  const std::string_view head = quarn_core::text::cut_chars(text, n);
  if (head.size() == text.size()) return std::string(text);
  std::string out(head);
  out += "…";
  return out;
}

json::Value enforce_safe_tool_args(std::string_view name, json::Value arguments) {
  json::Object* object = arguments.if_object();
  if (object == nullptr) return arguments;
  if (name == "quarn_auto_bind")
    object->insert_or_assign("apply", false);
  else if (name == "quarn_save_screen" || name == "quarn_patch_screen")
    object->insert_or_assign("dry_run", true);
  return arguments;
}

std::optional<std::string> refused_tool_call(std::string_view name, const json::Value& arguments) {
  if (name == kApplyPlanTool) return std::string(kApplyPlanRefusal);
  if (name == "quarn_plugin_toggle") {
    // Read as the plugin tool reads its text arguments: a string, trimmed.
    const json::Object* object = arguments.if_object();
    const json::Value* op = object ? object->find("op") : nullptr;
    const std::string* text = op ? op->if_string() : nullptr;
    const std::string_view trimmed = text ? quarn_core::text::trim(*text) : std::string_view{};
    if (trimmed == "enable" || trimmed == "disable") return std::string(kPluginSwitchRefusal);
  }
  return std::nullopt;
}

json::Value wire_tool(const ToolSpec& spec) {
  return json::Object{{"type", "function"},
                      {"function", json::Object{{"name", spec.name},
                                                {"description", spec.description},
                                                {"parameters", spec.input_schema}}}};
}

json::Value to_wire_tools(std::span<const ToolSpec> specs) {
  json::Array tools;
  tools.reserve(specs.size());
  for (const ToolSpec& spec : specs)
    if (spec.name != kApplyPlanTool) tools.push_back(wire_tool(spec));
  return tools;
}

namespace {

std::string collapsed(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  bool pending_blank = false;
  while (i < text.size()) {
    const std::size_t len = quarn_core::text::utf8_sequence_length(text, i);
    const std::size_t step = len == 0 ? 1 : len;
    const std::string_view piece = text.substr(i, step);
    // One character alone trims to nothing exactly when it is white space.
    if (len != 0 && quarn_core::text::trim(piece).empty()) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      out += piece;
    }
    i += step;
  }
  return out;
}

std::optional<std::string> by_member(const json::Object& o) {
  if (const json::Value* v = o.find("summary"); v && v->is_string())
    return clip_chars(v->as_string(), 100);
  constexpr std::pair<std::string_view, std::string_view> kCounted[] = {
      {"screens", "读取到 {} 张画面"},
      {"tags", "读取到 {} 个变量"},
      {"channels", "读取到 {} 条通道状态"},
      {"active", "当前活动报警 {} 条"},
  };
  for (const auto& [key, words] : kCounted)
    if (const json::Value* v = o.find(key); v && v->is_array())
      return fmt::format(fmt::runtime(words), v->as_array().size());
  if (const json::Value* v = o.find("plan_id"); v && v->is_string())
    return fmt::format("已生成待确认计划（{}）", v->as_string());
  return std::nullopt;
}

}  // namespace

std::string summarize_tool_result(std::string_view text, bool ok, const json::Value* parsed) {
  if (!ok) return clip_chars(text, 120);
  if (parsed != nullptr)
    if (const json::Object* o = parsed->if_object(); o && !o->empty())
      if (auto s = by_member(*o)) return std::move(*s);
  std::string flat = collapsed(text);
  if (flat.empty()) return "已完成";
  return clip_chars(flat, 80);
}

std::string summarize_tool_result(std::string_view text, bool ok) {
  if (!ok) return clip_chars(text, 120);
  const auto parsed = json::parse(text);
  return summarize_tool_result(text, ok, parsed ? &*parsed : nullptr);
}

}  // namespace quarn_agent::harness
