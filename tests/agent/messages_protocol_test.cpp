/*
 * Checks the translation between a neutral chat format and the Anthropic Messages wire format, in
 * both directions. Request tests hand messages, tools and a model to the builder and compare the
 * JSON body it gives back. Reply tests turn a complete answer into one assistant message plus
 * token counts, while fold tests rebuild such an answer from a list of stream events. Live text is
 * tested apart from the fold, one event at a time. Expected objects list their keys in sorted
 * order, so a new expectation has to be written that way to match.
 */
#include "agent/model/messages_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "support/text_cases.hpp"

namespace {

namespace json = quarn_core::json;
using quarn_agent::model::anthropic_live_text;
using quarn_agent::model::append_to_field;
using quarn_agent::model::build_anthropic_request;
using quarn_agent::model::fold_anthropic_stream;
using quarn_agent::model::Model;
using quarn_agent::model::parse_anthropic_reply;
using quarn_agent::model::StreamEvent;

using halvane_test::parsed;

// The text must hold a JSON array, since the parsed value goes straight to as_array().
json::Array message_array_of(const std::string& text) { return parsed(text).as_array(); }

// With the defaults the model has no thinking style and no effort, so its request carries neither
// "thinking" nor "output_config". The grouping table depends on that, because its expected bodies
// list neither key.
Model messages_model(std::string id = "m", std::string style = "",
                     std::vector<std::string> reasoning = {}) {
  Model m;
  m.api = "anthropic";
  m.model_id = std::move(id);
  m.thinking = std::move(style);
  m.reasoning = std::move(reasoning);
  return m;
}

// Pins the entire body for one tool call and its answer. The system message leaves the list and
// becomes "system", the null assistant content produces no text block, the argument string "{}"
// becomes an object under "input", and the tool message turns into a user message holding a
// tool_result.
TEST(MessagesRequest, OneToolRoundTrip) {
  const json::Array messages = message_array_of(
      R"([{"role":"system","content":"S"},{"role":"user","content":"hi"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"t1","type":"function",)"
      R"("function":{"name":"quarn_tags_list","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"t1","content":"R"}])");
  const json::Array tools = message_array_of(
      R"([{"type":"function","function":{"name":"quarn_tags_list","description":"D",)"
      R"("parameters":{"type":"object","properties":{}}}}])");
  // Effort "high" raises the limit by 8192, so the 8192 passed in below comes out as max_tokens
  // 16384.
  const Model m = messages_model("claude-opus-5", "claude-adaptive", {"high"});
  EXPECT_EQ(
      json::to_compact(build_anthropic_request(m, messages, tools, 8192)),
      R"({"max_tokens":16384,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"},)"
      R"({"content":[{"id":"t1","input":{},"name":"quarn_tags_list","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"content":"R","tool_use_id":"t1","type":"tool_result"}],"role":"user"}],)"
      R"("model":"claude-opus-5","output_config":{"effort":"high"},"stream":true,"system":"S",)"
      R"("thinking":{"display":"summarized","type":"adaptive"},"tool_choice":{"type":"auto"},)"
      R"("tools":[{"description":"D","input_schema":{"properties":{},"type":"object"},)"
      R"("name":"quarn_tags_list"}]})");
}

// System and developer texts are joined with a blank line between them. An empty system message
// still yields "system":"", whereas a conversation without one has no such key. Neighbouring
// messages that map to the same role share one message, and that includes tool results followed by
// a user text.
TEST(MessagesRequest, SystemTextBlocksAndGrouping) {
  struct Row {
    const char* name;
    const char* messages;
    const char* tools;
    const char* want;  // the body without max_tokens, model and stream
  };
  // In the tool row, c1 has arguments that do not parse and c2 has the number 5, so both get an
  // empty input object; c3 holds a valid object as a string and keeps it as {"k":[1]}. In the
  // image row the picture moves ahead of "see", and the message with a picture alone gets an empty
  // text block after it. An empty tool list leaves out both "tools" and "tool_choice".
  const Row rows[] = {
      {"system, system, developer: one text", 
       R"([{"role":"system","content":"A"},{"role":"system","content":"B"},)"
       R"({"role":"developer","content":"C"}])",
       "[]", R"({"messages":[],"system":"A\n\nB\n\nC"})"},
      {"an empty assistant and a system message separate nothing",
       R"([{"role":"user","content":"a"},{"role":"assistant","content":""},)"
       R"({"role":"system","content":""},{"role":"user","content":"b"}])",
       "[]",
       R"({"messages":[{"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],)"
       R"("role":"user"}],"system":""})"},
      {"tool results group, and a user after them joins them; bad arguments give {}",
       R"([{"role":"assistant","content":"x","tool_calls":[)"
       R"({"id":"c1","function":{"name":"a","arguments":"not json"}},)"
       R"({"id":"c2","function":{"name":"b","arguments":5}},)"
       R"({"id":"c3","function":{"name":"c","arguments":"{\"k\":[1]}"}}]},)"
       R"({"role":"tool","tool_call_id":"c1","content":"r1"},)"
       R"({"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"r2"}]},)"
       R"({"role":"user","content":"next"}])",
       "[]",
       R"({"messages":[{"content":[{"text":"x","type":"text"},)"
       R"({"id":"c1","input":{},"name":"a","type":"tool_use"},)"
       R"({"id":"c2","input":{},"name":"b","type":"tool_use"},)"
       R"({"id":"c3","input":{"k":[1]},"name":"c","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"content":"r1","tool_use_id":"c1","type":"tool_result"},)"
       R"({"content":"r2","tool_use_id":"c2","type":"tool_result"},)"
       R"({"text":"next","type":"text"}],"role":"user"}]})"},
      {"images before the text; an empty text still ends the blocks",
       R"([{"role":"user","content":[{"type":"text","text":"see"},)"
       R"({"type":"image","media":"image/png","data":"QUJD"}]},)"
       R"({"role":"assistant","content":"ok"},)"
       R"({"role":"user","content":[{"type":"image","media":"image/png","data":"REVG"}]}])",
       "[]",
       R"({"messages":[{"content":[{"source":{"data":"QUJD","media_type":"image/png","type":"base64"},)"
       R"("type":"image"},{"text":"see","type":"text"}],"role":"user"},)"
       R"({"content":[{"text":"ok","type":"text"}],"role":"assistant"},)"
       R"({"content":[{"source":{"data":"REVG","media_type":"image/png","type":"base64"},)"
       R"("type":"image"},{"text":"","type":"text"}],"role":"user"}]})"},
      {"thinking of an earlier reply is not sent",
       R"([{"role":"assistant","content":"a","_thinking":"t","reasoning_content":"r"}])", "[]",
       R"({"messages":[{"content":[{"text":"a","type":"text"}],"role":"assistant"}]})"},
      {"a tool without function gives null members",
       R"([{"role":"user","content":"q"}])", R"([{"type":"function"}])",
       R"({"messages":[{"content":[{"text":"q","type":"text"}],"role":"user"}],)"
       R"("tool_choice":{"type":"auto"},"tools":[{"description":null,"input_schema":null,"name":null}]})"},
  };
  for (const Row& row : rows) {
    // Not const, because the members shared by the rows are cut out of the body before it is
    // compared.
    json::Value body =
        build_anthropic_request(messages_model(), message_array_of(row.messages), message_array_of(row.tools), 8192);
    // The erase doubles as a check: it has to report that the key was there, so a body lacking one
    // of these members fails here even though the expected text does not mention them.
    for (const char* key : {"max_tokens", "model", "stream"})
      EXPECT_TRUE(body.as_object().erase(key)) << row.name << " " << key;
    EXPECT_EQ(json::to_compact(body), row.want) << row.name;
  }
}

// Effort affects up to three members at once: the token limit, the effort word and the thinking
// block. They are compared together so that a change to one without the others shows up.
TEST(MessagesRequest, ThinkingMembers) {
  struct Row {
    const char* name;
    Model model;
    const char* want;  // max_tokens, output_config and thinking of the body
  };
  // Starting from 8192, "medium" adds 4096 and gives 12288, with the same 4096 as the thinking
  // budget; "extra" adds 16384 and gives 24576. In the budget style "on" changes nothing. In the
  // adaptive style "off" still sends effort "low", but no thinking block and no added tokens. The
  // 4-6 model gets "high" for "extra" and no display member, while 4-7 and an unknown name get
  // "xhigh" and a summarized display.
  const Row rows[] = {
      {"no effort", messages_model("claude-opus-4-7", "claude-adaptive"), R"({"max_tokens":8192})"},
      {"budget, medium", messages_model("claude-sonnet-4-5", "claude-budget", {"medium"}),
       R"({"max_tokens":12288,"thinking":{"budget_tokens":4096,"type":"enabled"}})"},
      {"budget, on", messages_model("claude-sonnet-4-5", "claude-budget", {"on"}),
       R"({"max_tokens":8192})"},
      {"adaptive, extra, 4.6", messages_model("claude-opus-4-6", "claude-adaptive", {"extra"}),
       R"({"max_tokens":24576,"output_config":{"effort":"high"},"thinking":{"type":"adaptive"}})"},
      {"adaptive, extra, recent", messages_model("claude-opus-4-7", "claude-adaptive", {"extra"}),
       R"({"max_tokens":24576,"output_config":{"effort":"xhigh"},)"
       R"("thinking":{"display":"summarized","type":"adaptive"}})"},
      {"adaptive, off", messages_model("claude-opus-4-7", "claude-adaptive", {"off"}),
       R"({"max_tokens":8192,"output_config":{"effort":"low"}})"},
      {"unrecognised model configured adaptive counts as recent",
       messages_model("my-model", "claude-adaptive", {"extra"}),
       R"({"max_tokens":24576,"output_config":{"effort":"xhigh"},)"
       R"("thinking":{"display":"summarized","type":"adaptive"}})"},
  };
  const json::Array messages;
  for (const Row& row : rows) {
    const json::Value body = build_anthropic_request(row.model, messages, {}, 8192);
    // Copies just the members that exist, so an absent one is missing from the text as well. A row
    // such as "no effort" thereby also proves that output_config and thinking were not sent.
    json::Object picked;
    for (const char* key : {"max_tokens", "output_config", "thinking"})
      if (const json::Value* v = body.as_object().find(key)) picked[key] = *v;
    EXPECT_EQ(json::to_compact(json::Value(picked)), row.want) << row.name;
  }
}

// The reply side is the reverse of the request: text blocks are joined into "content", thinking
// goes to "_thinking", and each tool_use input is written back into an argument string.
TEST(MessagesReply, BlocksAndUsage) {
  struct Row {
    const char* name;
    const char* reply;
    const char* message;
    const char* usage;
  };
  // Cache reads and cache writes count as input, so the first row gives 10 + 5 + 3 = 18, and 25 in
  // total with the 7 output tokens. Sums stop at 18446744073709551615, the largest 64-bit unsigned
  // value, both within the input and in the total. Blank or redacted thinking leaves no
  // "_thinking" key. A tool_use without input gets the argument text "null", and an id that is a
  // number or a name that is absent becomes an empty string.
  const Row rows[] = {
      {"text and thinking joined; tool input written again with sorted keys",
       R"({"content":[{"type":"text","text":"Hel"},{"type":"thinking","thinking":"T","signature":"s"},)"
       R"({"type":"text","text":"lo"},{"type":"tool_use","id":"t2","name":"quarn_channels",)"
       R"("input":{"b":1,"a":2}}],"usage":{"input_tokens":10,"cache_read_input_tokens":5,)"
       R"("cache_creation_input_tokens":3,"output_tokens":7}})",
       R"({"_thinking":"T","content":"Hello","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{\"a\":2,\"b\":1}","name":"quarn_channels"},"id":"t2","type":"function"}]})",
       R"({"input":18,"output":7,"total":25})"},
      {"counts at the top of the range stop there instead of wrapping",
       R"({"content":[],"usage":{"input_tokens":18446744073709551615,"cache_read_input_tokens":1,)"
       R"("cache_creation_input_tokens":18446744073709551615,"output_tokens":2}})",
       R"({"content":"","role":"assistant","tool_calls":[]})",
       R"({"input":18446744073709551615,"output":2,"total":18446744073709551615})"},
      {"output at the top of the range",
       R"({"content":[],"usage":{"input_tokens":1,"output_tokens":18446744073709551615}})",
       R"({"content":"","role":"assistant","tool_calls":[]})",
       R"({"input":1,"output":18446744073709551615,"total":18446744073709551615})"},
      {"only a redacted thinking block",
       R"({"content":[{"type":"redacted_thinking","data":"x"}]})",
       R"({"content":"","role":"assistant","tool_calls":[]})", R"({"input":0,"output":0,"total":0})"},
      {"blank thinking; tool use without input",
       R"({"content":[{"type":"thinking","thinking":"  "},{"type":"tool_use","id":1}]})",
       R"({"content":"","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"null","name":""},"id":"","type":"function"}]})",
       R"({"input":0,"output":0,"total":0})"},
  };
  for (const Row& row : rows) {
    const auto reply = parse_anthropic_reply(parsed(row.reply));
    EXPECT_EQ(json::to_compact(reply.message), row.message) << row.name;
    EXPECT_EQ(json::to_compact(json::Value(reply.usage)), row.usage) << row.name;
  }
}

// The fold's message as compact text, or "error: <text>".
std::string fold_events_text(const std::vector<StreamEvent>& events) {
  // A successful fold has the same shape as the replies given to parse_anthropic_reply: content
  // blocks and usage, not yet a chat message. Putting success and failure into one string lets a
  // single table cover both.
  const auto folded = fold_anthropic_stream(events);
  return folded ? json::to_compact(*folded) : "error: " + folded.error().message();
}

// The delta is pasted in as it stands, so d must itself be JSON text. The index is a number in the
// result, as in "index":0.
std::string block_delta(unsigned index, const std::string& d) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(index) + R"(,"delta":)" + d +
         "}";
}

// Each event is an event name and its data. With an empty name the "type" inside the data decides;
// the row named by event lines shows the name doing that job when the data has no type.
TEST(MessagesFold, RebuildsTheMessage) {
  struct Row {
    const char* name;
    std::vector<StreamEvent> events;
    const char* want;
  };
  // In the first row the "old" block sent with message_start is dropped, and output_tokens goes
  // from 1 to 40 while the input counts stay. The two input pieces are not valid JSON apart;
  // joined they read {"limit": 5}, so parsing has to wait for the last piece. In the row starting
  // at index 2, slots 0 to 2 exist: slot 0 is filled by a delta, slot 1 stays empty and is left
  // out, and index 3 lies past the end and is ignored. An error event fails the fold even after
  // message_stop.
  const Row rows[] = {
      {"thinking and a tool call in pieces; later usage counts win",
       {{"", R"({"type":"message_start","message":{"id":"x","content":[{"type":"text","text":"old"}],)"
             R"("usage":{"input_tokens":100,"cache_read_input_tokens":20,"output_tokens":1}}})"},
        {"", R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"},
        {"", block_delta(0, R"({"type":"thinking_delta","thinking":"T"})")},
        {"", block_delta(0, R"({"type":"signature_delta","signature":"sig"})")},
        {"", R"({"type":"content_block_stop","index":0})"},
        {"", R"({"type":"content_block_start","index":1,"content_block":)"
             R"({"type":"tool_use","id":"t1","name":"quarn_tags_list","input":{}}})"},
        {"", block_delta(1, R"({"type":"input_json_delta","partial_json":"{\"limit\""})")},
        {"", block_delta(1, R"({"type":"input_json_delta","partial_json":": 5}"})")},
        {"", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":40}})"},
        {"", R"({"type":"message_stop"})"}},
       R"({"content":[{"signature":"sig","thinking":"T","type":"thinking"},)"
       R"({"id":"t1","input":{"limit":5},"name":"quarn_tags_list","type":"tool_use"}],"id":"x",)"
       R"("stop_reason":"tool_use","usage":{"cache_read_input_tokens":20,"input_tokens":100,"output_tokens":40}})"},
      {"named by event lines; slots without index go to the end",
       {{"message_start", R"({"message":{}})"},
        {"content_block_start", R"({"content_block":{"type":"text","text":""}})"},
        {"content_block_delta", R"({"delta":{"type":"text_delta","text":"Hel"}})"},
        {"content_block_delta", R"({"delta":{"type":"text_delta","text":"lo"}})"}},
       R"({"content":[{"text":"Hello","type":"text"}]})"},
      {"an error after message_stop",
       {{"", R"({"type":"message_start","message":{}})"},
        {"", R"({"type":"message_stop"})"},
        {"", R"({"type":"error","error":{"type":"overloaded_error","message":"M"}})"}},
       "error: M"},
      {"an error without an error member",
       {{"", R"({"type":"error","detail":"x"})"}}, R"(error: {"detail":"x","type":"error"})"},
      {"ping only", {{"ping", R"({"type":"ping"})"}}, "error: 流里没收到回答"},
      {"message_start without blocks", {{"", R"({"type":"message_start","message":{"id":"m"}})"}},
       R"({"content":[],"id":"m"})"},
      {"message_delta alone starts a message",
       {{"", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"}},
       R"({"content":[],"stop_reason":"end_turn"})"},
      {"a first block at index 2; a delta for slot 0 makes a block without type; beyond is ignored",
       {{"", R"({"type":"message_start","message":{}})"},
        {"", R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":"a"}})"},
        {"", block_delta(0, R"({"type":"text_delta","text":"z"})")},
        {"", block_delta(3, R"({"type":"text_delta","text":"lost"})")}},
       R"({"content":[{"text":"z"},{"text":"a","type":"text"}]})"},
      {"no input pieces keep the start input; broken pieces give {}",
       {{"", R"({"type":"message_start","message":{}})"},
        {"", R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","input":{"q":1}}})"},
        {"", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","input":{"q":2}}})"},
        {"", block_delta(1, R"({"type":"input_json_delta","partial_json":"{\"cut"})")}},
       R"({"content":[{"input":{"q":1},"type":"tool_use"},{"input":{},"type":"tool_use"}]})"},
      {"members of the wrong type become objects when written into",
       {{"", R"({"type":"message_start","message":"odd"})"},
        {"", R"({"type":"message_delta","delta":{"usage":7},"usage":{"output_tokens":2}})"},
        {"", R"({"type":"content_block_start","index":0,"content_block":"odd"})"},
        {"", block_delta(0, R"({"type":"text_delta","text":"t"})")},
        {"", R"({"type":"content_block_start","index":1,"content_block":5})"}},
       R"({"content":[{"text":"t"},5],"usage":{"output_tokens":2}})"},
  };
  for (const Row& row : rows) EXPECT_EQ(fold_events_text(row.events), row.want) << row.name;
}

// A block start may name its slot, and the slots before it are then created too, so the index is
// capped to keep one event from demanding a huge list.
TEST(MessagesFold, BlockSlotsAreBounded) {
  // 1023 is the highest index accepted. The 1023 unused slots before it do not appear in the
  // result, which holds the single block.
  const std::vector<StreamEvent> ok = {
      {"", R"({"type":"message_start","message":{}})"},
      {"", R"({"type":"content_block_start","index":1023,"content_block":{"type":"text","text":"x"}})"}};
  EXPECT_EQ(fold_events_text(ok), R"({"content":[{"text":"x","type":"text"}]})");
  // One index higher is refused with an error for the whole stream, rather than by skipping the
  // block; the message_stop that follows does not turn it into a success.
  const std::vector<StreamEvent> beyond = {
      {"", R"({"type":"message_start","message":{}})"},
      {"", R"({"type":"content_block_start","index":1024,"content_block":{"type":"text"}})"},
      {"", R"({"type":"message_stop"})"}};
  EXPECT_EQ(fold_events_text(beyond), "error: 内容块序号 1024 超出上限 1024");
}

TEST(MessagesFold, AppendToField) {
  struct Row {
    const char* value;
    const char* want;
  };
  // Appending joins onto an existing string, "a" and "p" giving "ap", and leaves the sibling "g"
  // alone. A field that is not a string is replaced by the new piece, and a value that is not an
  // object, here null or an array, is replaced by an object holding just that field.
  const Row rows[] = {
      {"null", R"({"f":"p"})"},
      {R"({"f":"a","g":1})", R"({"f":"ap","g":1})"},
      {R"({"f":3})", R"({"f":"p"})"},
      {"[1]", R"({"f":"p"})"},
  };
  for (const Row& row : rows) {
    json::Value v = parsed(row.value);
    append_to_field(v, "f", "p");
    EXPECT_EQ(json::to_compact(v), row.want) << row.value;
  }
}

TEST(MessagesFold, LiveTextOnlyFromTextDeltas) {
  std::vector<std::string> got;
  // Copies each piece into a string, because the view may point into the event parsed for that one
  // call, which is gone once the statement ends.
  const quarn_agent::model::DeltaSink sink = [&](std::string_view p) { got.emplace_back(p); };
  // Six events go in and two pieces come out. The empty text delta, the thinking delta, the tool
  // input piece and the text already present in a block start do not reach the sink, so its caller
  // sees answer text alone.
  for (const std::string& data :
       {block_delta(0, R"({"type":"text_delta","text":"Hel"})"), block_delta(0, R"({"type":"text_delta","text":""})"),
        block_delta(0, R"({"type":"thinking_delta","thinking":"T"})"),
        block_delta(1, R"({"type":"input_json_delta","partial_json":"{"})"),
        std::string(R"({"type":"content_block_start","content_block":{"type":"text","text":"x"}})"),
        block_delta(0, R"({"type":"text_delta","text":"lo"})")})
    (void)anthropic_live_text(parsed(data), sink);
  EXPECT_EQ(got, (std::vector<std::string>{"Hel", "lo"}));
}

}  // namespace
