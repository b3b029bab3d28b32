/*
 * Checks both directions of a streamed chat call without any network. build_chat_request turns a
 * model, messages and tools into the request body. On the way back, fold_chat_stream merges the
 * chunks into one reply shaped like an unstreamed one, and parse_chat_reply takes the message and
 * token counts out of that shape, so the fold's result can be passed straight to it. Results are
 * compared as compact JSON text, in which object members come out sorted by name whatever order
 * the input had.
 */
#include "agent/model/chat_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/model/call_limits.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "support/text_cases.hpp"

namespace {

namespace json = quarn_core::json;
using quarn_agent::model::build_chat_request;
using quarn_agent::model::fold_chat_stream;
using quarn_agent::model::Model;
using quarn_agent::model::parse_chat_reply;
using quarn_agent::model::StreamEvent;

using halvane_test::parsed;

// Returns by value, because the parsed document is a temporary that is gone after this line.
json::Array array_of(const std::string& text) { return parsed(text).as_array(); }

// Wraps each string as the data of one stream event and leaves the first member empty, so the fold
// has only the data to go by.
std::vector<StreamEvent> events_of(const std::vector<std::string>& data) {
  std::vector<StreamEvent> out;
  for (const auto& d : data) out.push_back({"", d});
  return out;
}

// The folded reply as compact text, or "error: <text>".
std::string fold_text(const std::vector<std::string>& data) {
  const auto events = events_of(data);
  const auto folded = fold_chat_stream(events);
  // A folded reply is an object and begins with a brace, so the prefix cannot be confused with a
  // successful result.
  if (!folded) return "error: " + folded.error().message();
  return json::to_compact(*folded);
}

// Shows which members depend on the settings. An empty tool list leaves out both tools and
// tool_choice. Reasoning "extra" with an empty thinking style adds reasoning_effort and raises
// max_tokens from 8192 to 24576; "off" under "switch" adds a disabled thinking object and leaves
// the limit alone.
TEST(ChatRequest, BodyMembers) {
  Model m;
  m.model_id = "gpt-x";
  const json::Array user = array_of(R"([{"role":"user","content":"hi"}])");
  struct Row {
    const char* name;
    std::vector<std::string> reasoning;
    std::string thinking;
    std::string tools;
    std::string want;
  };
  const Row rows[] = {
      {"no tools, no effort", {}, "", "[]",
       R"({"max_tokens":8192,"messages":[{"content":"hi","role":"user"}],"model":"gpt-x",)"
       R"("stream":true,"stream_options":{"include_usage":true}})"},
      {"tools offered", {}, "", R"([{"type":"function","function":{"name":"t"}}])",
       R"({"max_tokens":8192,"messages":[{"content":"hi","role":"user"}],"model":"gpt-x",)"
       R"("stream":true,"stream_options":{"include_usage":true},"tool_choice":"auto",)"
       R"("tools":[{"function":{"name":"t"},"type":"function"}]})"},
      {"extra under openai", {"extra"}, "", "[]",
       R"({"max_tokens":24576,"messages":[{"content":"hi","role":"user"}],"model":"gpt-x",)"
       R"("reasoning_effort":"xhigh","stream":true,"stream_options":{"include_usage":true}})"},
      {"off under switch", {"off"}, "switch", "[]",
       R"({"max_tokens":8192,"messages":[{"content":"hi","role":"user"}],"model":"gpt-x",)"
       R"("stream":true,"stream_options":{"include_usage":true},"thinking":{"type":"disabled"}})"},
  };
  for (const Row& row : rows) {
    // The model is shared by all rows, so both fields are assigned each time and nothing carries
    // over from the row before.
    m.reasoning = row.reasoning;
    m.thinking = row.thinking;
    EXPECT_EQ(json::to_compact(build_chat_request(m, user, array_of(row.tools), 8192)), row.want)
        << row.name;
  }
}

// Only image parts are rewritten: media type and data are joined into one data URL under
// image_url. Text parts, unknown members such as x, earlier reasoning_content and even a message
// that is not an object pass through with their content unchanged.
TEST(ChatRequest, MessagesSentAsTheyAreUnlessTheyCarryImages) {
  Model m;
  m.model_id = "v";
  struct Row {
    const char* name;
    std::string message;
    std::string want;
  };
  const Row rows[] = {
      {"text and image", R"({"role":"user","content":[{"type":"text","text":"看图"},{"type":"image","media":"image/png","data":"QUJD"}],"x":1})",
       R"({"content":[{"text":"看图","type":"text"},{"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"}],"role":"user","x":1})"},
      {"text parts only", R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})",
       R"({"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"role":"user"})"},
      {"earlier reasoning goes back", R"({"role":"assistant","content":"ok","reasoning_content":"因为"})",
       R"({"content":"ok","reasoning_content":"因为","role":"assistant"})"},
      {"not an object", R"("stray")", R"("stray")"},
  };
  for (const Row& row : rows) {
    json::Array messages;
    messages.push_back(parsed(row.message));
    const json::Value body = build_chat_request(m, messages, {}, 800);
    // Looks at the one message only; the rest of the body is covered by the test above.
    EXPECT_EQ(json::to_compact(body.as_object().find("messages")->as_array().at(0)), row.want)
        << row.name;
  }
}

// The message is handed on with members the parser has no use for, such as reasoning, and is null
// if the choice has none. The total is the service's own figure: 99 stays although 10 and 5 make
// 15. A count that is negative, fractional or a string reads as 0.
TEST(ChatReply, MessageAndUsage) {
  struct Row {
    const char* name;
    std::string reply;
    std::string message;
    std::string usage;
  };
  const Row rows[] = {
      {"service's message kept",
       R"({"choices":[{"message":{"role":"assistant","content":"好","reasoning":"r"}}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":99}})",
       R"({"content":"好","reasoning":"r","role":"assistant"})",
       R"({"input":10,"output":5,"total":99})"},
      {"no message, no usage", R"({"choices":[{"finish_reason":"stop"}]})", "null",
       R"({"input":0,"output":0,"total":0})"},
      {"counts that are not non-negative integers",
       R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":-3,"completion_tokens":2.5,"total_tokens":"7"}})",
       "{}", R"({"input":0,"output":0,"total":0})"},
  };
  for (const Row& row : rows) {
    const auto reply = parse_chat_reply(parsed(row.reply));
    EXPECT_EQ(json::to_compact(reply.message), row.message) << row.name;
    EXPECT_EQ(json::to_compact(json::Value(reply.usage)), row.usage) << row.name;
  }
}

// Text, thinking, tool names and arguments are joined across chunks, while for finish reason and
// usage the last value that is not null wins. Data that is not JSON is skipped, but a chunk with a
// non-null error turns the whole stream into an error, even after text has arrived.
TEST(ChatFold, Table) {
  struct Row {
    const char* name;
    // The data of each event, in the order of arrival.
    std::vector<std::string> data;
    std::string want;
  };
  // Content without any text is "" in a plain reply but null once there are tool calls. Entries
  // skipped by an index are filled with empty calls, so index 2 alone gives three. Within one
  // chunk reasoning_content is preferred over reasoning, which is why "ignored" does not appear.
  const Row rows[] = {
      {"only [DONE]", {"[DONE]"},
       R"({"choices":[{"finish_reason":null,"message":{"content":"","role":"assistant"}}],"usage":null})"},
      {"text, data that is not JSON skipped, last finish reason wins",
       {R"({"choices":[{"delta":{"content":"你"},"finish_reason":"length"}]})", "not json",
        R"({"choices":[{"delta":{"content":"好"},"finish_reason":null}]})",
        R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", " [DONE] "},
       R"({"choices":[{"finish_reason":"stop","message":{"content":"你好","role":"assistant"}}],"usage":null})"},
      {"one call per chunk without index folds into entry 0, id stored once",
       {R"({"choices":[{"delta":{"tool_calls":[{"id":"c1","function":{"name":"read_","arguments":""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"id":"c1","function":{"name":"tag","arguments":"{\"a\":"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"id":"","function":{"arguments":"1}"}}]}}]})"},
       R"({"choices":[{"finish_reason":null,"message":{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"read_tag"},"id":"c1","type":"function"}]}}],"usage":null})"},
      {"index 2 first creates three entries",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"z","function":{"name":"n"}}]}}]})"},
       R"({"choices":[{"finish_reason":null,"message":{"content":null,"role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"","name":""},"id":"","type":"function"},)"
       R"({"function":{"arguments":"","name":""},"id":"","type":"function"},)"
       R"({"function":{"arguments":"","name":"n"},"id":"z","type":"function"}]}}],"usage":null})"},
      {"thinking under reasoning, text beside it",
       {R"({"choices":[{"delta":{"reasoning":"想"}}]})",
        R"({"choices":[{"delta":{"reasoning_content":"一下","reasoning":"ignored","content":"答"}}]})"},
       R"({"choices":[{"finish_reason":null,"message":{"content":"答","reasoning_content":"想一下","role":"assistant"}}],"usage":null})"},
      {"last usage wins, a null one changes nothing",
       {R"({"choices":[],"usage":{"prompt_tokens":1}})",
        R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})",
        R"({"choices":[],"usage":null})"},
       R"({"choices":[{"finish_reason":null,"message":{"content":"","role":"assistant"}}],"usage":{"completion_tokens":5,"prompt_tokens":10,"total_tokens":15}})"},
      {"an error chunk fails the stream whatever came before",
       {R"({"choices":[{"delta":{"content":"partial"}}]})",
        R"({"error":{"message":"overloaded","code":529}})",
        R"({"choices":[{"delta":{"content":"more"}}]})"},
       "error: overloaded"},
      {"an error without a message is shown as JSON", {R"({"error":{"code":1}})"},
       R"(error: {"code":1})"},
      {"a null error is no error", {R"({"error":null,"choices":[{"delta":{"content":"x"}}]})"},
       R"({"choices":[{"finish_reason":null,"message":{"content":"x","role":"assistant"}}],"usage":null})"},
      {"a tool-call slot past the limit",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":5000,"id":"c"}]}}]})"},
       "error: 工具调用序号 5000 超出上限 1024"},
  };
  for (const Row& row : rows) EXPECT_EQ(fold_text(row.data), row.want) << row.name;
}

// Runs the fold's result through the parser, as the two must agree on the reply's shape. A stream
// without usage folds to a null usage, which has to read as zero counts.
TEST(ChatFold, UsageThroughTheReader) {
  const auto events = events_of({R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})"});
  const auto with = fold_chat_stream(events);
  // The result is dereferenced next, which is allowed only if the fold succeeded.
  ASSERT_TRUE(with);
  EXPECT_EQ(json::to_compact(json::Value(parse_chat_reply(*with).usage)),
            R"({"input":10,"output":5,"total":15})");
  const auto none = fold_chat_stream(events_of({"[DONE]"}));
  ASSERT_TRUE(none);
  EXPECT_EQ(json::to_compact(json::Value(parse_chat_reply(*none).usage)),
            R"({"input":0,"output":0,"total":0})");
}

// With three slots the indexes 0 to 2 are accepted and 3 is the first one refused, so the limit is
// a number of entries and not the highest index.
TEST(ChatFold, SlotLimitIsTheLowestRefusedIndex) {
  // Needs a name: an unnamed temporary would be destroyed at the end of this line, before the
  // folds below run.
  const quarn_agent::model::ScopedReplyLimits low({.tool_call_slots = 3});
  // rfind from position 0 can match only at the start, so it returns 0 exactly when the text
  // begins with "error". Anything else means that index 2 was accepted.
  EXPECT_NE(fold_text({R"({"choices":[{"delta":{"tool_calls":[{"index":2}]}}]})"}).rfind("error", 0),
            0u);
  // The message names the limit in force, here 3, where the table above expects 1024 without a
  // lowered limit.
  EXPECT_EQ(fold_text({R"({"choices":[{"delta":{"tool_calls":[{"index":3}]}}]})"}),
            "error: 工具调用序号 3 超出上限 3");
}

}  // namespace
