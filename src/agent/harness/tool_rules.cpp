#include "agent/harness/tool_rules.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/json/reader.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace quarn_agent::harness {

namespace json = quarn_core::json;

std::string clip_chars(std::string_view text, std::size_t n) {
  // No more bytes than n: no more characters either, nothing to walk.
  if (text.size() <= n) return std::string(text);
  const std::string_view head = quarn_core::text::cut_chars(text, n);
  if (head.size() == text.size()) return std::string(text);
  std::string out;
  out.reserve(head.size() + 3);
  out += head;
  out += "…";
  return out;
}

std::string clip_chars(std::string&& text, std::size_t n) {
  if (text.size() > n) {
    const std::size_t head = quarn_core::text::cut_chars(text, n).size();
    if (head < text.size()) {
      text.resize(head);
      text += "…";
    }
  }
  return std::move(text);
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
  if (name == "quarn_plugin_try") return std::string(kPluginTryRefusal);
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

// The text with its white space runs made single spaces and its ends trimmed,
// stopped once it holds `limit` characters: a summary keeps only its start.
std::string collapsed(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t i = 0;
  std::size_t kept = 0;  // characters in out, as cut_chars counts them
  bool pending_blank = false;
  while (i < text.size() && kept < limit) {
    const std::size_t len = quarn_core::text::utf8_sequence_length(text, i);
    const std::size_t step = len == 0 ? 1 : len;
    const std::string_view piece = text.substr(i, step);
    // One character alone trims to nothing exactly when it is white space.
    if (len != 0 && quarn_core::text::trim(piece).empty()) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) {
        out += ' ';
        ++kept;
      }
      pending_blank = false;
      out += piece;
      ++kept;
    }
    i += step;
  }
  return out;
}

constexpr std::pair<std::string_view, std::string_view> kCounted[] = {
    {"screens", "读取到 {} 张画面"},
    {"tags", "读取到 {} 个变量"},
    {"channels", "读取到 {} 条通道状态"},
    {"active", "当前活动报警 {} 条"},
};

std::optional<std::string> by_member(const json::Object& o) {
  if (const json::Value* v = o.find("summary"); v && v->is_string())
    return clip_chars(v->as_string(), 100);
  for (const auto& [key, words] : kCounted)
    if (const json::Value* v = o.find(key); v && v->is_array())
      return fmt::format(fmt::runtime(words), v->as_array().size());
  if (const json::Value* v = o.find("plan_id"); v && v->is_string())
    return fmt::format("已生成待确认计划（{}）", v->as_string());
  return std::nullopt;
}

constexpr std::size_t kTextSummaryChars = 80;

std::string text_summary(std::string_view text) {
  // One character past the cut tells whether anything was cut.
  std::string flat = collapsed(text, kTextSummaryChars + 1);
  if (flat.empty()) return "已完成";
  return clip_chars(std::move(flat), kTextSummaryChars);
}

// Walks one value without building it, refusing more than `allowed` levels
// of lists and objects (the value's own included).
bool walk_within(json::Reader& r, std::size_t allowed) {
  std::array<bool, json::Reader::kMaxDepth + 1> object{};  // kind of each level opened here
  std::size_t open = 0;
  for (;;) {
    auto next = r.peek();
    if (!next) return false;
    if (*next == json::Next::array || *next == json::Next::object) {
      if (open == allowed || open == object.size()) return false;
      const bool is_object = *next == json::Next::object;
      if (!(is_object ? r.begin_object() : r.begin_array())) return false;
      object[open++] = is_object;
    } else if (!r.skip_value()) {
      return false;
    }
    for (;;) {
      if (open == 0) return true;
      if (object[open - 1]) {
        auto key = r.next_key();
        if (!key) return false;
        if (*key) break;
      } else {
        auto more = r.next_element();
        if (!more) return false;
        if (*more) break;
      }
      --open;
    }
  }
}

// Skips one value as a full read would take it, the nesting limit included
// (a plain skip has none): `depth` levels are open around it. A value with
// fewer brackets than levels left cannot be too deep; only a value with
// more is walked again, level by level.
bool skip_within_limit(json::Reader& r, std::size_t depth) {
  auto next = r.peek();
  if (!next) return false;
  const std::size_t start = r.offset();
  if (!r.skip_value()) return false;
  if (*next != json::Next::array && *next != json::Next::object) return true;
  const std::size_t allowed = json::Reader::kMaxDepth - depth;
  const std::string_view span = r.input().substr(start, r.offset() - start);
  if (span.size() <= allowed) return true;
  std::size_t brackets = 0;
  for (const char c : span) brackets += c == '[' || c == '{';
  if (brackets <= allowed) return true;
  json::Reader again(span);
  return walk_within(again, allowed);
}

// What the summary reads of a result object: the members it looks at, the
// last of repeated keys winning, as in a full read.
struct SummaryMembers {
  bool any = false;
  std::optional<std::string> summary;  // when a string
  std::optional<std::size_t> counted[4];
  std::optional<std::string> plan_id;  // when a string
};

// Reads the result as JSON without building it: nothing when it is not one
// whole, well-formed object.
std::optional<SummaryMembers> summary_members(std::string_view text) {
  json::Reader r(text);
  auto first = r.peek();
  if (!first || *first != json::Next::object || !r.begin_object()) return std::nullopt;
  SummaryMembers m;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    m.any = true;
    const std::string k((*key)->view);  // the value's strings may reuse the key's space
    auto next = r.peek();
    if (!next) return std::nullopt;
    std::optional<std::string>* text_slot =
        k == "summary" ? &m.summary : k == "plan_id" ? &m.plan_id : nullptr;
    std::optional<std::size_t>* count_slot = nullptr;
    for (std::size_t i = 0; i < std::size(kCounted); ++i)
      if (k == kCounted[i].first) count_slot = &m.counted[i];
    if (text_slot != nullptr && *next == json::Next::string) {
      auto s = r.read_string_at();
      if (!s) return std::nullopt;
      *text_slot = std::string(s->view);
      continue;
    }
    if (text_slot != nullptr) text_slot->reset();
    if (count_slot != nullptr && *next == json::Next::array) {
      if (!r.begin_array()) return std::nullopt;
      std::size_t n = 0;
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::nullopt;
        if (!*more) break;
        if (!skip_within_limit(r, 2)) return std::nullopt;
        ++n;
      }
      *count_slot = n;
      continue;
    }
    if (count_slot != nullptr) count_slot->reset();
    if (!skip_within_limit(r, 1)) return std::nullopt;
  }
  if (!r.finish()) return std::nullopt;
  return m;
}

}  // namespace

std::string summarize_tool_result(std::string_view text, bool ok, const json::Value* parsed) {
  if (!ok) return clip_chars(text, 120);
  if (parsed != nullptr)
    if (const json::Object* o = parsed->if_object(); o && !o->empty())
      if (auto s = by_member(*o)) return std::move(*s);
  return text_summary(text);
}

std::string summarize_tool_result(std::string_view text, bool ok) {
  if (!ok) return clip_chars(text, 120);
  // Only a few members of an object are read: the rest is checked, not built.
  if (const auto m = summary_members(text); m && m->any) {
    if (m->summary) return clip_chars(*m->summary, 100);
    for (std::size_t i = 0; i < std::size(kCounted); ++i)
      if (m->counted[i]) return fmt::format(fmt::runtime(kCounted[i].second), *m->counted[i]);
    if (m->plan_id) return fmt::format("已生成待确认计划（{}）", *m->plan_id);
  }
  return text_summary(text);
}

}  // namespace quarn_agent::harness
