/*
 * Turns a stored model's effort level and thinking style into the request members and output-token
 * limit its wire protocol needs. The first effort entry gives a token budget, the style in force
 * decides which members are sent, and for anthropic models that style can depend on the version
 * read out of the model id. thinking_request joins these, and merge_into writes its result into a
 * body. Beside them stand small helpers for context windows, image parts and reply reasoning. No
 * state is kept, and unknown text falls back or passes through.
 */
#include "agent/model/thinking.hpp"

#include <algorithm>
#include <optional>

#include "core/text/ascii_case.hpp"
#include "core/text/white_space.hpp"

namespace quarn_agent::model {

namespace json = quarn_core::json;

namespace {

// The first entry of each array is the fallback thinking_of takes from styles.front(), so
// reordering can change what is sent for a model without a valid style.
constexpr std::array<std::string_view, 1> kResponsesStyles = {"responses"};
constexpr std::array<std::string_view, 2> kAnthropicStyles = {"claude-adaptive", "claude-budget"};
constexpr std::array<std::string_view, 2> kChatStyles = {"openai", "switch"};

// Chat-completions and responses allow at least this much for thinking
// whenever an effort with a budget is in force.
constexpr std::uint32_t kMinThinkingAllowance = 8192;

// A version part: one or two characters, an unsigned decimal number with an
// optional leading "+".
std::optional<unsigned> version_part(std::string_view part) {
  // The length limit also keeps dates out: in "claude-sonnet-4-20250514" the last part is no minor
  // version, so the model stays unrecognised.
  if (part.empty() || part.size() > 2) return std::nullopt;
  if (part.front() == '+') part.remove_prefix(1);
  // Tested again because a lone "+" has just lost its only character and would otherwise read as
  // 0.
  if (part.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// Splits at each separator and keeps empty pieces, so the result has at least one element and
// callers may take front(). The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> version_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find_first_of("-.:@[", start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Raises a small budget to the minimum: 2048 becomes 8192 while 16384 stays. A budget of 0 stays
// 0, so "on" and "off" add nothing to the limit.
std::uint64_t chat_allowance(std::uint32_t budget) {
  return budget == 0 ? 0 : std::max(budget, kMinThinkingAllowance);
}

json::Value type_object(std::string_view type) {
  return json::Object{{"type", json::Value(type)}};
}

json::Value effort_object(std::string_view effort) {
  return json::Object{{"effort", json::Value(effort)}};
}

}  // namespace

std::uint32_t thinking_budget(const std::vector<std::string>& reasoning) {
  if (reasoning.empty()) return 0;
  const std::string& e = reasoning.front();
  if (e == "minimal") return 1024;
  if (e == "low") return 2048;
  if (e == "medium") return 4096;
  if (e == "high") return 8192;
  if (e == "extra") return 16384;
  if (e == "max") return 32768;
  return 0;
}

std::span<const std::string_view> thinking_styles(std::string_view api) {
  if (api == "responses") return kResponsesStyles;
  if (api == "anthropic") return kAnthropicStyles;
  return kChatStyles;
}

// Other text may stand before "claude-", and case is ignored: "x.Claude-Opus-4-6" splits into
// opus, 4 and 6 and gives v4_6. "claude-opus-5" is recent on its major version alone.
// "claude-3-5-sonnet" has "3" where the family is read, so it is unrecognised.
ClaudeFamily claude_family(std::string_view model_id) {
  const std::string id = quarn_core::text::to_ascii_lower(model_id);
  const std::size_t at = id.find("claude-");
  if (at == std::string::npos) return ClaudeFamily::unrecognised;
  const auto parts = version_parts(std::string_view(id).substr(at + 7));
  const std::string_view family = parts.front();
  if (family == "mythos" || family == "fable") return ClaudeFamily::recent;
  if ((family != "opus" && family != "sonnet" && family != "haiku") || parts.size() < 2)
    return ClaudeFamily::unrecognised;

  const auto major = version_part(parts[1]);
  if (!major) return ClaudeFamily::unrecognised;
  if (*major > 4) return ClaudeFamily::recent;
  if (*major < 4 || parts.size() < 3) return ClaudeFamily::unrecognised;
  const auto minor = version_part(parts[2]);
  if (!minor || *minor < 6) return ClaudeFamily::unrecognised;
  return *minor == 6 ? ClaudeFamily::v4_6 : ClaudeFamily::recent;
}

// The view returned points at a constant, not into `model`, so it stays valid after the model is
// gone.
std::string_view thinking_of(const Model& model) {
  const auto styles = thinking_styles(model.api);
  for (const auto style : styles)
    if (style == model.thinking) return style;
  if (model.api == "anthropic" && claude_family(model.model_id) == ClaudeFamily::unrecognised)
    return "claude-budget";
  return styles.front();
}

std::string effort_word(std::string_view effort) {
  if (effort == "extra") return "xhigh";
  if (effort == "off") return "none";
  return std::string(effort);
}

std::string_view claude_effort_word(std::string_view effort, ClaudeFamily family) {
  if (effort == "max" || effort == "high" || effort == "medium") return effort;
  if (effort == "extra") return family == ClaudeFamily::v4_6 ? "high" : "xhigh";
  return "low";
}

std::uint32_t context_tier(std::uint32_t tokens) {
  // Walks down from the largest tier and takes the first that fits: 150000 gives 128000. A window
  // of 20000 fits none and is raised to 32000.
  for (auto it = kContextTiers.rbegin(); it != kContextTiers.rend(); ++it)
    if (tokens >= *it) return *it;
  return kContextTiers.front();
}

std::uint32_t default_context(const Model& model) {
  const auto& tiers = model.context_tiers;
  if (tiers.empty()) return context_tier(model.context_tokens);
  if (std::ranges::find(tiers, model.context_tokens) != tiers.end()) return model.context_tokens;
  return std::ranges::max(tiers);
}

std::vector<ImageAttachment> images_of(const json::Value& content) {
  std::vector<ImageAttachment> out;
  const json::Array* parts = content.if_array();
  if (!parts) return out;
  for (const json::Value& part : *parts) {
    const json::Object* o = part.if_object();
    if (!o) continue;
    const json::Value* type = o->find("type");
    if (!type || !type->is_string() || type->as_string() != "image") continue;
    const json::Value* media = o->find("media");
    const json::Value* data = o->find("data");
    // An image element with missing or non-text members still gets an entry, so the result has as
    // many entries as there are image elements.
    out.push_back({media && media->is_string() ? media->as_string() : std::string("image/jpeg"),
                   data && data->is_string() ? data->as_string() : std::string()});
  }
  return out;
}

json::Value attach_thinking(json::Value message, std::string_view text) {
  if (json::Object* o = message.if_object(); o && !quarn_core::text::trim(text).empty())
    (*o)["_thinking"] = json::Value(text);
  return message;
}

Protocol protocol_of(std::string_view api) {
  if (api == "responses") return Protocol::responses;
  if (api == "anthropic") return Protocol::messages;
  return Protocol::chat_completions;
}

void ThinkingRequest::merge_into(json::Object& body) const {
  for (const auto& [key, value] : members) body[key] = value;
  body[limit_key] = json::Value(limit);
}

ThinkingRequest thinking_request(Protocol protocol, const Model& model,
                                 std::uint32_t max_tokens_base) {
  ThinkingRequest out;
  // The sum is kept in 64 bits, so a base near the 32-bit maximum plus a budget does not wrap.
  out.limit = max_tokens_base;
  const std::uint32_t budget = thinking_budget(model.reasoning);
  const std::optional<std::string_view> effort =
      model.reasoning.empty() ? std::nullopt : std::optional<std::string_view>(model.reasoning[0]);
  const bool off = effort == "off";

  switch (protocol) {
    case Protocol::chat_completions:
      out.limit_key = "max_tokens";
      // With a base of 4096 and effort "low" the limit is 4096 + 8192 = 12288, as the budget of
      // 2048 is below the minimum.
      out.limit += chat_allowance(budget);
      if (!effort) break;
      if (thinking_of(model) == "switch") {
        out.members["thinking"] = type_object(off ? "disabled" : "enabled");
      } else {
        out.members["reasoning_effort"] = json::Value(effort_word(*effort));
      }
      break;
    case Protocol::responses:
      out.limit_key = "max_output_tokens";
      out.limit += chat_allowance(budget);
      if (effort) out.members["reasoning"] = effort_object(effort_word(*effort));
      break;
    case Protocol::messages: {
      out.limit_key = "max_tokens";
      if (!effort) break;
      if (thinking_of(model) == "claude-budget") {
        // "on" has no budget, so in this style it sends the same request as "off": no thinking
        // member and the base limit.
        if (off || budget == 0) break;
        out.members["thinking"] =
            json::Object{{"type", json::Value("enabled")}, {"budget_tokens", json::Value(budget)}};
        out.limit += budget;
        break;
      }
      const ClaudeFamily family = claude_family(model.model_id);
      // Here "off" sends no thinking member, but still asks for low effort and keeps the base
      // limit.
      if (off) {
        out.members["output_config"] = effort_object("low");
        break;
      }
      json::Object thinking{{"type", json::Value("adaptive")}};
      if (family != ClaudeFamily::v4_6) thinking["display"] = json::Value("summarized");
      out.members["thinking"] = std::move(thinking);
      out.members["output_config"] = effort_object(claude_effort_word(*effort, family));
      // The budget is not sent in this style; it only makes room in the limit, without the 8192
      // minimum. "on" adds 0 and goes out with the effort word "low".
      out.limit += budget;
      break;
    }
  }
  return out;
}

}  // namespace quarn_agent::model
