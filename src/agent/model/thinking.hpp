#pragma once
// The rules the three wire protocols share and the settings check and views
// use too: effort levels and their budgets, thinking styles, Claude model
// classes, context windows, image attachments and the reasoning text of a
// reply. All pure; none fails.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/model.hpp"
#include "core/json/value.hpp"

namespace quarn_agent::model {

// The effort levels a form may choose ("off" is handled wherever it occurs
// but cannot be chosen).
inline constexpr std::array<std::string_view, 7> kEffortLevels = {
    "minimal", "low", "medium", "high", "extra", "max", "on"};

// The standard context windows, smallest first.
inline constexpr std::array<std::uint32_t, 5> kContextTiers = {32000, 128000, 200000, 400000,
                                                               1000000};

// Thinking budget in tokens of the first effort level (0 for none, "on",
// "off" and any text outside the table).
[[nodiscard]] std::uint32_t thinking_budget(const std::vector<std::string>& reasoning);

// The styles the protocol of `api` allows, its default first.
[[nodiscard]] std::span<const std::string_view> thinking_styles(std::string_view api);

enum class ClaudeFamily { recent, v4_6, unrecognised };

// The class of a model id: "claude-" then a family name and a version.
[[nodiscard]] ClaudeFamily claude_family(std::string_view model_id);

// The style in force: `thinking` when the protocol allows it, else the
// protocol's default, except that an anthropic model that is not a known
// Claude model gets token budgets.
[[nodiscard]] std::string_view thinking_of(const Model& model);

// Effort words: word(E) for chat-completions and responses, and the Claude
// word of adaptive thinking.
[[nodiscard]] std::string effort_word(std::string_view effort);
[[nodiscard]] std::string_view claude_effort_word(std::string_view effort, ClaudeFamily family);

// The standard tier a window of `tokens` falls into (32000 below 128000).
[[nodiscard]] std::uint32_t context_tier(std::uint32_t tokens);

// The window in force: the stored default when it is one of the model's
// tiers, the largest tier when it is not, its standard tier without tiers.
[[nodiscard]] std::uint32_t default_context(const Model& model);

struct ImageAttachment {
  std::string media_type;
  std::string data;  // base64 text as given, never decoded

  friend bool operator==(const ImageAttachment&, const ImageAttachment&) = default;
};

// The {"type": "image"} elements of a message's content array, in order.
[[nodiscard]] std::vector<ImageAttachment> images_of(const quarn_core::json::Value& content);

// Sets the message's "_thinking" to `text` as given when the text is not
// blank; a blank text leaves the message as it is.
[[nodiscard]] quarn_core::json::Value attach_thinking(quarn_core::json::Value message,
                                                      std::string_view text);

enum class Protocol { chat_completions, responses, messages };

// The protocol of `api`, compared exactly: chat-completions for any text
// but "responses" and "anthropic".
[[nodiscard]] Protocol protocol_of(std::string_view api);

// The thinking members of one request and its output-token limit.
struct ThinkingRequest {
  quarn_core::json::Object members;  // nothing, or the protocol's thinking members
  std::string_view limit_key;        // "max_tokens" or "max_output_tokens"
  std::uint64_t limit = 0;

  // Adds the members and the limit to a request body.
  void merge_into(quarn_core::json::Object& body) const;
};

[[nodiscard]] ThinkingRequest thinking_request(Protocol protocol, const Model& model,
                                               std::uint32_t max_tokens_base);

}  // namespace quarn_agent::model
