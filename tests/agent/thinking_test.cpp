/*
 * Pins how a model's API name, id, stored style and reasoning levels turn into the thinking part
 * of a request. The pieces are checked alone first: the Claude family read from an id, the
 * thinking style, the token budget and the effort word. The request table then puts them together
 * per protocol, and a merge into an existing body shows where the result ends up. Default context
 * size, image extraction and the saved thinking text are separate checks. Most cases are table
 * rows of input and expected value, with JSON compared in compact form, so a new case is usually
 * one more row.
 */
#include "agent/model/thinking.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "support/text_cases.hpp"

namespace {

namespace json = quarn_core::json;
using quarn_agent::model::ClaudeFamily;
using quarn_agent::model::Model;
using quarn_agent::model::Protocol;

using halvane_test::parsed;

// Fills just the four fields that the thinking tests vary and leaves the others at their defaults.
// The context test builds its model by hand because it needs context_tiers and context_tokens
// instead.
Model model_of(std::string api, std::string thinking, std::string model_id,
               std::vector<std::string> reasoning) {
  Model m;
  m.api = std::move(api);
  m.thinking = std::move(thinking);
  m.model_id = std::move(model_id);
  m.reasoning = std::move(reasoning);
  return m;
}

// The id is matched without regard to case and anywhere in the text, so "xclaude-fable" and
// "anthropic/claude-fable" both count. The version follows the family word: "4-6", "4.6" and
// "4@06" all read as 4.6, and "10-0" is recent, while "100" is unrecognised. A lone 5 is enough
// for recent, but a lone 4 is not recognised. One plus sign before the number is accepted, a
// second dash is not.
TEST(ClaudeFamily, ModelIds) {
  const std::pair<const char*, ClaudeFamily> rows[] = {
      {"Claude-Opus-4-7", ClaudeFamily::recent},
      {"claude-opus-5", ClaudeFamily::recent},
      {"anthropic/claude-fable", ClaudeFamily::recent},
      {"claude-mythos", ClaudeFamily::recent},
      {"claude-opus-10-0", ClaudeFamily::recent},
      {"xclaude-fable", ClaudeFamily::recent},
      {"claude-opus-4.6", ClaudeFamily::v4_6},
      {"claude-opus-4-6[1m]", ClaudeFamily::v4_6},
      {"claude-sonnet-4-6-preview", ClaudeFamily::v4_6},
      {"claude-sonnet-+4-6", ClaudeFamily::v4_6},
      {"claude-haiku-4@06", ClaudeFamily::v4_6},
      {"claude-haiku", ClaudeFamily::unrecognised},
      {"claude-opus-4", ClaudeFamily::unrecognised},
      {"claude-opus-4-x", ClaudeFamily::unrecognised},
      {"claude-sonnet-4-5-preview", ClaudeFamily::unrecognised},
      {"claude-sonnet-4-preview", ClaudeFamily::unrecognised},
      {"claude-3-sonnet", ClaudeFamily::unrecognised},
      {"claude-opus-100", ClaudeFamily::unrecognised},
      {"claude-opus--5", ClaudeFamily::unrecognised},
      {"claude-opus-+", ClaudeFamily::unrecognised},
      {"my-model", ClaudeFamily::unrecognised},
      {"claude", ClaudeFamily::unrecognised},
  };
  // The id goes into the failure message because all rows share this one check.
  for (const auto& [id, want] : rows) EXPECT_EQ(quarn_agent::model::claude_family(id), want) << id;
}

// For "anthropic" a stored style counts if it is a Claude one; "openai" there is ignored and the
// id decides, giving adaptive for a recognised family and budget for the rest. "responses"
// overrides the stored style. Any other API shown takes "switch" if it is spelled exactly so and
// "openai" otherwise, even when the id is a Claude one.
TEST(ThinkingOf, ApiAndStyle) {
  struct Row {
    const char* api;
    const char* thinking;
    const char* model_id;
    const char* want;
  };
  const Row rows[] = {
      {"anthropic", "", "claude-opus-4-6", "claude-adaptive"},
      {"anthropic", "", "claude-sonnet-4-5-preview", "claude-budget"},
      {"anthropic", "", "claude-sonnet-4-preview", "claude-budget"},
      {"anthropic", "", "claude-3-sonnet", "claude-budget"},
      {"anthropic", "", "my-model", "claude-budget"},
      {"anthropic", "claude-adaptive", "my-model", "claude-adaptive"},
      {"anthropic", "openai", "claude-opus-5", "claude-adaptive"},
      {"responses", "switch", "m", "responses"},
      {"chat-completions", "switch", "m", "switch"},
      {"chat-completions", "", "claude-opus-4-6", "openai"},
      {"other", "Switch", "m", "openai"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.api) + "/" + r.thinking + "/" + r.model_id);
    // The level list is empty in each row, so the style is shown to come from API, stored style
    // and id alone.
    EXPECT_EQ(quarn_agent::model::thinking_of(model_of(r.api, r.thinking, r.model_id, {})), r.want);
  }
}

// The first level decides and later ones are ignored: {"high", "low"} gives 8192 and {"low",
// "max"} gives 2048. Matching is exact, so "High" and " low" give 0, the same as "on", "off" and
// an empty list. Callers therefore can't tell an unknown level from "off" by the budget.
TEST(ThinkingBudget, FirstEntryOnly) {
  const std::pair<std::vector<std::string>, std::uint32_t> rows[] = {
      {{}, 0},           {{"high", "low"}, 8192}, {{"minimal"}, 1024}, {{"extra"}, 16384},
      {{"max"}, 32768},  {{"on"}, 0},             {{"off"}, 0},        {{"High"}, 0},
      {{" low"}, 0},     {{"low", "max"}, 2048},
  };
  // front() on an empty vector is undefined, hence the separate label for the row without levels.
  for (const auto& [levels, want] : rows)
    EXPECT_EQ(quarn_agent::model::thinking_budget(levels), want)
        << (levels.empty() ? "(none)" : levels.front());
}

// Without tiers the stored count drops to the step below it: 150000 becomes 128000 and 999999
// becomes 400000. Zero is lifted to 32000 and the largest 32-bit value is held at 1000000. With
// tiers, a count that is one of them is kept wherever it stands in the list, and 400000 against
// {128000, 200000} becomes 200000.
TEST(DefaultContext, TiersAndStoredDefault) {
  struct Row {
    std::vector<std::uint32_t> tiers;
    std::uint32_t tokens;
    std::uint32_t want;
  };
  const Row rows[] = {
      {{}, 150000, 128000},
      {{}, 999999, 400000},
      {{}, 0, 32000},
      {{}, 1000000, 1000000},
      {{}, 4294967295u, 1000000},
      {{128000, 200000}, 200000, 200000},
      {{128000, 200000}, 400000, 200000},
      {{200000, 128000}, 128000, 128000},
      {{32000}, 0, 32000},
  };
  for (const auto& r : rows) {
    // A fresh model per row keeps the tiers of one row from leaking into the next.
    Model m;
    m.context_tiers = r.tiers;
    m.context_tokens = r.tokens;
    EXPECT_EQ(quarn_agent::model::default_context(m), r.want) << r.tokens;
  }
}

// Images are taken from the top level of an array and keep their order. A bare image object, a
// nested array and the type "Image" yield nothing. A missing or non-string media type becomes
// "image/jpeg", but an empty string is kept as it is. Missing or non-string data becomes an empty
// string and the image still counts.
TEST(ImagesOf, ContentShapes) {
  using Images = std::vector<quarn_agent::model::ImageAttachment>;
  const std::pair<const char*, Images> rows[] = {
      {R"("look at this")", {}},
      {"null", {}},
      {R"({"type":"image","data":"QQ=="})", {}},
      {R"([{"type":"image","data":"QQ=="}])", {{"image/jpeg", "QQ=="}}},
      {R"([{"type":"image","media":"","data":5}])", {{"", ""}}},
      {R"([{"type":"image","media":7}])", {{"image/jpeg", ""}}},
      {R"([{"type":"Image","media":"image/png","data":"QQ=="}])", {}},
      {R"([{"type":"text","text":"hi"},"image",[{"type":"image"}],
           {"type":"image","media":"image/png","data":"AA"},
           {"type":"image","media":"image/gif","data":"BB"}])",
       {{"image/png", "AA"}, {"image/gif", "BB"}}},
  };
  for (const auto& [content, want] : rows)
    EXPECT_EQ(quarn_agent::model::images_of(parsed(content)), want) << content;
}

// Blank includes the ideographic space U+3000, not just ASCII white space. Text that passes the
// blank test is stored untrimmed, so " A " keeps both spaces and a trailing newline survives.
TEST(AttachThinking, BlankTextAddsNothing) {
  const std::pair<const char*, const char*> rows[] = {
      {"", R"({"role":"assistant"})"},
      {" \n\t\u3000", R"({"role":"assistant"})"},
      {" A ", R"({"_thinking":" A ","role":"assistant"})"},
      {"步骤\n", R"({"_thinking":"步骤\n","role":"assistant"})"},
  };
  for (const auto& [text, want] : rows) {
    // The message is parsed anew for each row, so a member added by one row can't show up in the
    // next.
    const auto got = quarn_agent::model::attach_thinking(parsed(R"({"role":"assistant"})"), text);
    EXPECT_EQ(json::to_compact(got), json::to_compact(parsed(want))) << text;
  }
}

// The general word renames "extra" to "xhigh" and "off" to "none" and lets the rest through, even
// "weird". The Claude word has no such pass-through: "off", "on", "minimal" and unknown levels all
// fall to "low". The two families differ on "extra", which 4.6 gets as "high".
TEST(EffortWords, PerProtocolFamily) {
  const std::tuple<const char*, const char*, const char*, const char*> rows[] = {
      // effort, word, Claude word (recent), Claude word (4.6)
      {"extra", "xhigh", "xhigh", "high"}, {"off", "none", "low", "low"},
      {"on", "on", "low", "low"},          {"max", "max", "max", "max"},
      {"high", "high", "high", "high"},    {"medium", "medium", "medium", "medium"},
      {"minimal", "minimal", "low", "low"}, {"weird", "weird", "low", "low"},
  };
  for (const auto& [e, word, recent, v46] : rows) {
    EXPECT_EQ(quarn_agent::model::effort_word(e), word) << e;
    EXPECT_EQ(quarn_agent::model::claude_effort_word(e, ClaudeFamily::recent), recent) << e;
    EXPECT_EQ(quarn_agent::model::claude_effort_word(e, ClaudeFamily::v4_6), v46) << e;
  }
}

// The thinking members and the token limit of each protocol, base 8192.
TEST(ThinkingRequest, Table) {
  struct Row {
    Protocol protocol;
    // The first entry of its reasoning list is the effort in force; an empty list means none.
    Model model;
    const char* members;  // JSON object
    // "max_output_tokens" for the responses protocol, "max_tokens" for the other two.
    const char* limit_key;
    // The base of 8192 plus the allowance for the effort, so 8192 here means that nothing was
    // added.
    std::uint64_t limit;
  };
  // The id "m" belongs to no Claude family, so the outcome depends on the style and the levels.
  const auto chat = [](const char* style, std::vector<std::string> r) {
    return model_of("chat-completions", style, "m", std::move(r));
  };
  const auto resp = [](std::vector<std::string> r) {
    return model_of("responses", "", "m", std::move(r));
  };
  // Takes both style and id because an empty style leaves the choice to the id, while a stored one
  // such as "claude-budget" wins even for "claude-opus-5".
  const auto claude = [](const char* style, const char* id, std::vector<std::string> r) {
    return model_of("anthropic", style, id, std::move(r));
  };
  // The limit is the base plus the level's budget. Chat completions and responses raise a budget
  // above zero to at least 8192, so "minimal" gives 8192 + 8192 = 16384 there, while anthropic
  // adds the plain 1024 and gets 9216. A budget of zero, as for "on", "off" or "turbo", is not
  // raised and the limit stays 8192. The members follow the style separately: an adaptive request
  // names an effort word but no budget, yet its limit still grows.
  const Row rows[] = {
      // "high" adds 8192 everywhere.
      {Protocol::chat_completions, chat("openai", {"high", "low"}),
       R"({"reasoning_effort":"high"})", "max_tokens", 16384},
      {Protocol::responses, resp({"high"}), R"({"reasoning":{"effort":"high"}})",
       "max_output_tokens", 16384},
      {Protocol::messages, claude("claude-budget", "m", {"high"}),
       R"({"thinking":{"type":"enabled","budget_tokens":8192}})", "max_tokens", 16384},
      // "minimal": at least 8192 for the first two, the budget itself for anthropic.
      {Protocol::chat_completions, chat("openai", {"minimal"}),
       R"({"reasoning_effort":"minimal"})", "max_tokens", 16384},
      {Protocol::responses, resp({"minimal"}), R"({"reasoning":{"effort":"minimal"}})",
       "max_output_tokens", 16384},
      {Protocol::messages, claude("", "claude-opus-5", {"minimal"}),
       R"({"thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"low"}})",
       "max_tokens", 9216},
      // "max" adds 32768.
      {Protocol::chat_completions, chat("openai", {"max"}), R"({"reasoning_effort":"max"})",
       "max_tokens", 40960},
      {Protocol::responses, resp({"max"}), R"({"reasoning":{"effort":"max"}})",
       "max_output_tokens", 40960},
      {Protocol::messages, claude("claude-budget", "claude-opus-5", {"max"}),
       R"({"thinking":{"type":"enabled","budget_tokens":32768}})", "max_tokens", 40960},
      {Protocol::messages, claude("", "claude-opus-5", {"max"}),
       R"({"thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"max"}})",
       "max_tokens", 40960},
      // "extra" is "xhigh" on the wire and adds 16384.
      {Protocol::chat_completions, chat("openai", {"extra"}), R"({"reasoning_effort":"xhigh"})",
       "max_tokens", 24576},
      {Protocol::responses, resp({"extra"}), R"({"reasoning":{"effort":"xhigh"}})",
       "max_output_tokens", 24576},
      // The switch style: on or off, and the budget rule still applies.
      {Protocol::chat_completions, chat("switch", {"on"}), R"({"thinking":{"type":"enabled"}})",
       "max_tokens", 8192},
      {Protocol::chat_completions, chat("switch", {"off"}), R"({"thinking":{"type":"disabled"}})",
       "max_tokens", 8192},
      {Protocol::chat_completions, chat("switch", {"medium"}),
       R"({"thinking":{"type":"enabled"}})", "max_tokens", 16384},
      {Protocol::chat_completions, chat("openai", {"on"}), R"({"reasoning_effort":"on"})",
       "max_tokens", 8192},
      {Protocol::chat_completions, chat("openai", {"off"}), R"({"reasoning_effort":"none"})",
       "max_tokens", 8192},
      {Protocol::responses, resp({"off"}), R"({"reasoning":{"effort":"none"}})",
       "max_output_tokens", 8192},
      // Unknown entries are passed on with no allowance.
      {Protocol::chat_completions, chat("openai", {"turbo"}), R"({"reasoning_effort":"turbo"})",
       "max_tokens", 8192},
      // Anthropic "off" and "on".
      {Protocol::messages, claude("claude-adaptive", "claude-opus-4-6", {"off"}),
       R"({"output_config":{"effort":"low"}})", "max_tokens", 8192},
      {Protocol::messages, claude("claude-budget", "claude-opus-4-6", {"off"}), "{}",
       "max_tokens", 8192},
      {Protocol::messages, claude("claude-budget", "claude-opus-4-6", {"on"}), "{}",
       "max_tokens", 8192},
      {Protocol::messages, claude("claude-adaptive", "claude-opus-5", {"on"}),
       R"({"thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"low"}})",
       "max_tokens", 8192},
      // Adaptive "extra" by model class.
      {Protocol::messages, claude("", "claude-opus-4-6", {"extra"}),
       R"({"thinking":{"type":"adaptive"},"output_config":{"effort":"high"}})", "max_tokens",
       24576},
      {Protocol::messages, claude("", "claude-opus-4-7", {"extra"}),
       R"({"thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"xhigh"}})",
       "max_tokens", 24576},
      {Protocol::messages, claude("claude-adaptive", "my-model", {"extra"}),
       R"({"thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"xhigh"}})",
       "max_tokens", 24576},
      // The default style of an unknown model is budgets.
      {Protocol::messages, claude("", "my-model", {"low"}),
       R"({"thinking":{"type":"enabled","budget_tokens":2048}})", "max_tokens", 10240},
      // No effort in force: nothing, and the base.
      {Protocol::chat_completions, chat("openai", {}), "{}", "max_tokens", 8192},
      {Protocol::chat_completions, chat("switch", {}), "{}", "max_tokens", 8192},
      {Protocol::responses, resp({}), "{}", "max_output_tokens", 8192},
      {Protocol::messages, claude("claude-adaptive", "claude-opus-5", {}), "{}", "max_tokens",
       8192},
      {Protocol::messages, claude("claude-budget", "m", {}), "{}", "max_tokens", 8192},
  };
  for (const auto& r : rows) {
    // Names the row by API, style, id and first level; "-" stands in where there is no level to
    // read.
    SCOPED_TRACE(r.model.api + "/" + r.model.thinking + "/" + r.model.model_id + "/" +
                 (r.model.reasoning.empty() ? "-" : r.model.reasoning.front()));
    // The base passed here must stay 8192, since the limits in the table are worked out from it.
    const auto got = quarn_agent::model::thinking_request(r.protocol, r.model, 8192);
    // Both sides go through the same emitter, so spacing in the expected literal has no effect on
    // the result.
    EXPECT_EQ(json::to_compact(json::Value(got.members)), json::to_compact(parsed(r.members)));
    EXPECT_EQ(got.limit_key, r.limit_key);
    EXPECT_EQ(got.limit, r.limit);
  }
}

// Existing members stay and the limit is written under the protocol's own key. The base of 800
// shows where the minimum applies: "low" has a budget of 2048, raised to 8192, and 800 + 8192 =
// 8992. A minimum on the sum would give 8192 instead.
TEST(ThinkingRequest, MergesIntoABody) {
  json::Value body = parsed(R"({"model":"m","stream":true})");
  // The merge writes straight into the object inside body, which is why body itself is compared
  // afterwards.
  quarn_agent::model::thinking_request(Protocol::responses,
                                       model_of("responses", "", "m", {"low"}), 800)
      .merge_into(body.as_object());
  EXPECT_EQ(json::to_compact(body),
            json::to_compact(parsed(R"({"model":"m","stream":true,"reasoning":{"effort":"low"},
                                        "max_output_tokens":8992})")));
}

// The API name is matched exactly, unlike model ids, whose case is ignored. "Anthropic" and the
// empty name both fall back to chat completions.
TEST(Protocol, ByApiExactly) {
  EXPECT_EQ(quarn_agent::model::protocol_of("responses"), Protocol::responses);
  EXPECT_EQ(quarn_agent::model::protocol_of("anthropic"), Protocol::messages);
  EXPECT_EQ(quarn_agent::model::protocol_of("Anthropic"), Protocol::chat_completions);
  EXPECT_EQ(quarn_agent::model::protocol_of(""), Protocol::chat_completions);
}

}  // namespace
