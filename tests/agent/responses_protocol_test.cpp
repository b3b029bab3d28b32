/*
 * Checks the translation between the program's own message form and the responses protocol, in
 * both directions. Messages, tools and effort go into a request body; a whole reply comes back as
 * a message with usage; a stream is folded into its final response, while its text deltas go live
 * to a sink. The tests are tables that compare compact JSON text, so the expected strings list
 * their keys in alphabetical order.
 */
#include "agent/model/responses_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "support/text_cases.hpp"

namespace {

namespace json = quarn_core::json;
using quarn_agent::model::build_responses_request;
using quarn_agent::model::fold_responses_stream;
using quarn_agent::model::Model;
using quarn_agent::model::parse_responses_reply;
using quarn_agent::model::responses_live_text;
using quarn_agent::model::StreamEvent;

using halvane_test::parsed;

// Returns the array by value: parsed gives a temporary, and a reference into it would dangle once
// this function returns.
json::Array array_of(const std::string& text) { return parsed(text).as_array(); }

// The default of no reasoning levels gives a body without a reasoning field and leaves the token
// limit as passed in.
Model responses_model(std::vector<std::string> reasoning = {}) {
  Model m;
  m.api = "responses";
  m.model_id = "m";
  m.reasoning = std::move(reasoning);
  return m;
}

// System and developer messages leave the input list and become instructions; the others become
// input items in their order. Without any system text the instructions field is left out.
TEST(ResponsesRequest, MessagesBecomeInstructionsAndInputItems) {
  struct Row {
    const char* name;
    const char* messages;
    const char* want;
  };
  // The texts "A", "" and "C" are joined by a blank line each, so the empty one shows as four line
  // feeds in a row. Call ids, names and arguments are copied even when they are not strings, such
  // as 5 or 7, and a missing one becomes null. A tool message differs: its id becomes empty text
  // if it is not a string.
  const Row rows[] = {
      {"system and a user",
       R"([{"role":"system","content":"S"},{"role":"user","content":"hi"}])",
       R"({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user"}],)"
       R"("instructions":"S","max_output_tokens":8192,"model":"m","store":false,"stream":true})"},
      {"system, system, developer joined; an empty text keeps its place",
       R"([{"role":"system","content":"A"},{"role":"system","content":""},)"
       R"({"role":"developer","content":[{"type":"text","text":"C"}]}])",
       R"({"input":[],"instructions":"A\n\n\n\nC","max_output_tokens":8192,"model":"m",)"
       R"("store":false,"stream":true})"},
      {"assistant calls without text, then their outputs; values copied as they are",
       R"([{"role":"assistant","content":"","tool_calls":[)"
       R"({"id":"c1","type":"function","function":{"name":"a","arguments":"{}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"b","arguments":5}}]},)"
       R"({"role":"tool","tool_call_id":"c1","content":"r1"},)"
       R"({"role":"tool","tool_call_id":"c2","content":"r2"}])",
       R"({"input":[{"arguments":"{}","call_id":"c1","name":"a","type":"function_call"},)"
       R"({"arguments":5,"call_id":"c2","name":"b","type":"function_call"},)"
       R"({"call_id":"c1","output":"r1","type":"function_call_output"},)"
       R"({"call_id":"c2","output":"r2","type":"function_call_output"}],)"
       R"("max_output_tokens":8192,"model":"m","store":false,"stream":true})"},
      {"assistant text first, a call without function gives nulls",
       R"([{"role":"assistant","content":"ok","tool_calls":[{"id":7}]}])",
       R"({"input":[{"content":[{"text":"ok","type":"output_text"}],"role":"assistant"},)"
       R"({"arguments":null,"call_id":7,"name":null,"type":"function_call"}],)"
       R"("max_output_tokens":8192,"model":"m","store":false,"stream":true})"},
      {"user text then image",
       R"([{"role":"user","content":[{"type":"text","text":"see"},)"
       R"({"type":"image","media":"image/png","data":"QUJD"}]}])",
       R"({"input":[{"content":[{"text":"see","type":"input_text"},)"
       R"({"image_url":"data:image/png;base64,QUJD","type":"input_image"}],"role":"user"}],)"
       R"("max_output_tokens":8192,"model":"m","store":false,"stream":true})"},
      {"images of an assistant are not sent",
       R"([{"role":"assistant","content":[{"type":"text","text":"ok"},)"
       R"({"type":"image","media":"image/png","data":"QUJD"}],"_thinking":"t"}])",
       R"({"input":[{"content":[{"text":"ok","type":"output_text"}],"role":"assistant"}],)"
       R"("max_output_tokens":8192,"model":"m","store":false,"stream":true})"},
      {"an empty user text is still sent; a tool id that is not text is empty",
       R"([{"role":"user","content":null},{"role":"tool","tool_call_id":3,"content":"r"}])",
       R"({"input":[{"content":[{"text":"","type":"input_text"}],"role":"user"},)"
       R"({"call_id":"","output":"r","type":"function_call_output"}],)"
       R"("max_output_tokens":8192,"model":"m","store":false,"stream":true})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(json::to_compact(build_responses_request(responses_model(), array_of(row.messages),
                                                       {}, 8192)),
              row.want)
        << row.name;
  }
}

// Reasoning levels change two things in the body, the effort and the token limit, so both are
// checked in one text.
TEST(ResponsesRequest, ToolsAndEffort) {
  const json::Array none;
  struct Row {
    const char* name;
    std::vector<std::string> reasoning;
    const char* tools;
    const char* want;  // the body without model, input, store and stream
  };
  // The effort adds room on top of the 800 asked for: low gives 800 + 8192 = 8992, extra 800 +
  // 16384 = 17184, and max 800 + 32768 = 33568. Off and on add nothing. Extra is sent as xhigh and
  // off as none. Of several levels only the first is used, so "high" after "low" has no effect.
  const Row rows[] = {
      {"no tools, no effort", {}, "[]", R"({"max_output_tokens":800})"},
      {"tools flattened; one without function", {},
       R"([{"type":"function","function":{"name":"t","description":"d","parameters":{}}},)"
       R"({"type":"function"}])",
       R"({"max_output_tokens":800,"tool_choice":"auto",)"
       R"("tools":[{"description":"d","name":"t","parameters":{},"type":"function"},)"
       R"({"type":"function"}]})"},
      {"first level counts", {"low", "high"}, "[]",
       R"({"max_output_tokens":8992,"reasoning":{"effort":"low"}})"},
      {"extra", {"extra"}, "[]", R"({"max_output_tokens":17184,"reasoning":{"effort":"xhigh"}})"},
      {"max", {"max"}, "[]", R"({"max_output_tokens":33568,"reasoning":{"effort":"max"}})"},
      {"off", {"off"}, "[]", R"({"max_output_tokens":800,"reasoning":{"effort":"none"}})"},
      {"on", {"on"}, "[]", R"({"max_output_tokens":800,"reasoning":{"effort":"on"}})"},
  };
  for (const Row& row : rows) {
    json::Value body =
        build_responses_request(responses_model(row.reasoning), none, array_of(row.tools), 800);
    // These four are the same kind of thing in each row, so they are taken out to keep the
    // expected text short. Checking the result of erase also proves that each of them was present.
    for (const char* key : {"model", "input", "store", "stream"})
      EXPECT_TRUE(body.as_object().erase(key)) << row.name << " " << key;
    EXPECT_EQ(json::to_compact(body), row.want) << row.name;
  }
}

// Whatever the reply holds, the result has content, role and tool_calls, and usage has its three
// counts. Only _thinking may be missing.
TEST(ResponsesReply, OutputItemsAndUsage) {
  struct Row {
    const char* name;
    const char* reply;
    const char* message;
    const char* usage;
  };
  // The total is taken from the reply and not added up: 3 and 4 stand beside 9. A count that is
  // negative or not whole, such as -1 or 2.5, becomes 0 without touching the others. Thinking made
  // of blanks alone is dropped. The arguments text lacks its closing brace and still passes
  // through, so whoever runs the call must expect broken JSON there.
  const Row rows[] = {
      {"summaries joined by a line feed, message parts without separator",
       R"({"output":[{"type":"reasoning","summary":[{"text":"a"},{"text":"b"}]},)"
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"x"},)"
       R"(7,{"type":"output_text","text":"y"}]}],)"
       R"("usage":{"input_tokens":3,"output_tokens":4,"total_tokens":9}})",
       R"({"_thinking":"a\nb","content":"xy","role":"assistant","tool_calls":[]})",
       R"({"input":3,"output":4,"total":9})"},
      {"summary texts before content texts, over all reasoning items",
       R"({"output":[{"type":"reasoning","content":[{"text":"c"}],"summary":[{"text":"s"}]},)"
       R"({"type":"reasoning","summary":[{"text":"t"}]}]})",
       R"({"_thinking":"s\nc\nt","content":"","role":"assistant","tool_calls":[]})",
       R"({"input":0,"output":0,"total":0})"},
      {"reasoning of blanks gives no thinking",
       R"({"output":[{"type":"reasoning","summary":[{"text":" "}],"content":[{"text":"\n"}]}]})",
       R"({"content":"","role":"assistant","tool_calls":[]})",
       R"({"input":0,"output":0,"total":0})"},
      {"a function call alone, arguments unparsed",
       R"({"output":[{"type":"function_call","call_id":"c","name":"n","arguments":"{\"a\":1"}]})",
       R"({"content":"","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{\"a\":1","name":"n"},"id":"c","type":"function"}]})",
       R"({"input":0,"output":0,"total":0})"},
      {"an assistant item of another type counts, a user item does not; negative usage is 0",
       R"({"output":[{"type":"other","role":"assistant","content":[{"text":"p"}]},)"
       R"({"type":"other","role":"user","content":[{"text":"q"}]}],)"
       R"("usage":{"input_tokens":-1,"output_tokens":2.5,"total_tokens":6}})",
       R"({"content":"p","role":"assistant","tool_calls":[]})",
       R"({"input":0,"output":0,"total":6})"},
      {"not an object", R"("x")", R"({"content":"","role":"assistant","tool_calls":[]})",
       R"({"input":0,"output":0,"total":0})"},
  };
  for (const Row& row : rows) {
    const auto reply = parse_responses_reply(parsed(row.reply));
    EXPECT_EQ(json::to_compact(reply.message), row.message) << row.name;
    EXPECT_EQ(json::to_compact(json::Value(reply.usage)), row.usage) << row.name;
  }
}

// Folding needs the whole list of events, since a later event can replace the response or turn it
// into an error.
TEST(ResponsesFold, FinalResponseOrError) {
  struct Row {
    const char* name;
    // Each event is a pair: the name from its event line, empty if there was none, and its data.
    std::vector<StreamEvent> events;
    const char* want;  // the response as compact text, or "error: <text>"
  };
  // An error wins even over a response that completed before it. Its text is the message inside
  // error, else the message beside the type, else the whole event as compact JSON. The type in the
  // data goes before the event line, which counts only when the data has none. The [DONE] marker
  // is not JSON and must be passed over without an error.
  const Row rows[] = {
      {"the last of completed and incomplete wins, without an error",
       {{"", R"({"type":"response.completed","response":{"id":"a"}})"},
        {"", R"({"type":"response.output_text.delta","delta":"x"})"},
        {"", R"({"type":"response.incomplete","response":{"id":"b"}})"},
        {"", "[DONE]"}},
       R"({"id":"b"})"},
      {"an error after the response",
       {{"", R"({"type":"response.completed","response":{"id":"a"}})"},
        {"", R"({"type":"error","error":{"message":"boom"}})"}},
       "error: boom"},
      {"an error with only a message", {{"", R"({"type":"error","message":"m"})"}}, "error: m"},
      {"an error with neither", {{"", R"({"type":"error","code":1})"}},
       R"(error: {"code":1,"type":"error"})"},
      {"named by event lines only",
       {{"response.created", R"({"response":{"id":"x"}})"},
        {"response.completed", R"({"response":{"id":"r"}})"}},
       R"({"id":"r"})"},
      {"an event line does not override the data's type",
       {{"error", R"({"type":"response.completed","response":{"id":"r"}})"}}, R"({"id":"r"})"},
      {"deltas only",
       {{"", R"({"type":"response.output_text.delta","delta":"x"})"}},
       "error: 流里没收到完整的回答"},
      {"failed without an error",
       {{"", R"({"type":"response.failed","response":{"status":"failed"}})"}},
       "error: 模型没答完"},
      {"failed with the error of its response",
       {{"", R"({"type":"response.failed","response":{"error":{"message":"quota"}}})"}},
       "error: quota"},
  };
  for (const Row& row : rows) {
    const auto folded = fold_responses_stream(row.events);
    // One column can hold both outcomes, because a response here starts with a brace and so cannot
    // be mistaken for the "error: " prefix.
    EXPECT_EQ(folded ? json::to_compact(*folded) : "error: " + folded.error().message(), row.want)
        << row.name;
  }
}

// Reasoning and argument deltas also carry a delta field, so the type has to decide what is shown.
// The done event repeats the full text and would double it if it were passed on.
TEST(ResponsesFold, LiveTextOnlyFromOutputTextDeltas) {
  std::vector<std::string> got;
  const quarn_agent::model::DeltaSink sink = [&](std::string_view p) { got.emplace_back(p); };
  for (const char* data :
       {R"({"type":"response.output_text.delta","delta":"a"})",
        R"({"type":"response.output_text.delta","delta":""})",
        R"({"type":"response.reasoning_summary_text.delta","delta":"r"})",
        R"({"type":"response.function_call_arguments.delta","delta":"{"})",
        R"({"type":"response.output_text.done","text":"a"})"})
    (void)responses_live_text(parsed(data), sink);
  // Exactly one piece: the empty delta must not reach the sink as an empty call either.
  EXPECT_EQ(got, std::vector<std::string>{"a"});
}

}  // namespace
