// Model calls over the responses and messages protocols, end to end through
// the fake service on loopback.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/model/call_limits.hpp"
#include "agent/model/calls.hpp"
#include "model_call_fixture.hpp"

namespace {

using namespace model_call_test;
using namespace std::chrono_literals;
using halvane_test::FakeLlmServer;
using halvane_test::ModelTurn;
using halvane_test::ScriptedReply;
using quarn_agent::model::ask;
using quarn_agent::model::ask_streaming;
using quarn_agent::model::Model;
using quarn_agent::model::probe;
using quarn_agent::model::StopFlag;

// One row per protocol, so that a single test body runs over each of them. The api goes into the
// model to choose the protocol, and path is where the fake service must see the request arrive.
struct Protocol {
  const char* api;
  const char* path;
  const char* usage;  // of a turn scripted with 10 in, 5 out, 15 total
};

// Both rows expect the same usage text, since the counts must come out under the same three names
// whichever protocol carried them.
const Protocol kProtocols[] = {
    {"responses", FakeLlmServer::kResponsesPath, R"({"input":10,"output":5,"total":15})"},
    {"anthropic", FakeLlmServer::kMessagesPath, R"({"input":10,"output":5,"total":15})"},
};

// The base URL comes from the running fake, so the fake must outlive any call made with the
// returned model. Only api differs between the protocols; the rest is as model_for sets it.
Model model_on(const FakeLlmServer& fake, const Protocol& p) {
  Model m = model_for(fake.base_url());
  m.api = p.api;
  return m;
}

// Each element is one event without its ending. The blank line added here is what closes an event
// in a text/event-stream, and each event goes out as its own chunk. An element may hold several
// lines, such as an event line and a data line joined by one line feed.
ScriptedReply event_stream(const std::vector<std::string>& events) {
  std::vector<std::string> pieces;
  for (const auto& e : events) pieces.push_back(e + "\n\n");
  return ScriptedReply::chunked(200, {{"Content-Type", "text/event-stream"}}, pieces);
}

// Three calls against one fake, in a fixed order: streamed text, streamed tool calls, then a
// refused stream that is asked again. The request checks at the end rely on that order.
TEST(ProtocolCalls, StreamedAndWholeReplies) {
  const ProxyEnvironment env;
  for (const Protocol& p : kProtocols) {
    FakeLlmServer fake;
    const Model m = model_on(fake, p);
    StopFlag stop{false};
    std::vector<std::string> pieces;
    // A string_view does not own its text, so the sink copies each piece to compare it after the
    // call has returned.
    const quarn_agent::model::DeltaSink sink = [&](std::string_view s) { pieces.emplace_back(s); };

    // Two scripted pieces must reach the sink as two pieces and stand joined as "你好" in the
    // message. The thinking text goes to _thinking only and must not show up among the pieces.
    ModelTurn turn = ModelTurn::say({"你", "好"});
    turn.thinking = "想";
    turn.usage = halvane_test::ScriptedUsage{10, 5, 15};
    fake.enqueue_turn(turn);
    const auto streamed = ask_streaming(m, user_says("hi"), {}, 8192, stop, sink);
    ASSERT_TRUE(streamed) << p.api << ": " << streamed.error().message();
    EXPECT_EQ(pieces, (std::vector<std::string>{"你", "好"})) << p.api;
    EXPECT_EQ(json::to_compact(streamed->message),
              R"({"_thinking":"想","content":"你好","role":"assistant","tool_calls":[]})")
        << p.api;
    EXPECT_EQ(json::to_compact(json::Value(streamed->usage)), p.usage) << p.api;

    // Tool calls only: nothing reaches the sink.
    pieces.clear();
    ModelTurn calls;
    // The arguments are JSON held in a string. They come back as that same string, which is why
    // the expected compact text shows its quotes escaped.
    calls.tool_calls = {{"call_1", "quarn_read_tags", R"({"names":["a"]})"}};
    fake.enqueue_turn(calls);
    const auto called = ask_streaming(m, user_says("hi"), {}, 8192, stop, sink);
    ASSERT_TRUE(called) << p.api << ": " << called.error().message();
    EXPECT_TRUE(pieces.empty()) << p.api;
    EXPECT_EQ(json::to_compact(called->message),
              R"({"content":"","role":"assistant","tool_calls":[{"function":)"
              R"({"arguments":"{\"names\":[\"a\"]}","name":"quarn_read_tags"},"id":"call_1","type":"function"}]})")
        << p.api;

    // A service that refuses streaming gets the same body with stream false
    // and answers whole; the whole text reaches the sink once.
    fake.enqueue_raw(p.path, ScriptedReply::json(R"({"error":"streaming unsupported"})", 400));
    // Scripted as "a" and "b", but answered whole, so the sink gets the single piece "ab" and not
    // two.
    fake.enqueue_turn(ModelTurn::say({"a", "b"}));
    const auto whole = ask_streaming(m, user_says("hi"), {}, 8192, stop, sink);
    ASSERT_TRUE(whole) << p.api << ": " << whole.error().message();
    EXPECT_EQ(pieces, std::vector<std::string>{"ab"}) << p.api;
    EXPECT_EQ(json::to_compact(whole->message),
              R"({"content":"ab","role":"assistant","tool_calls":[]})")
        << p.api;

    const auto requests = fake.requests();
    // Three calls make four requests, because the refused one is sent twice. The size is asserted
    // first since the lines below index into the list.
    ASSERT_EQ(requests.size(), 4u) << p.api;
    for (const auto& r : requests) EXPECT_EQ(r.target, p.path) << p.api;
    // Index 2 is the refused streaming request and index 3 the one that followed it. With stream
    // set to true in the second, any other difference between the two bodies fails the comparison.
    json::Value first = parsed(requests[2].body);
    json::Value second = parsed(requests[3].body);
    EXPECT_EQ(*first.as_object().find("stream"), json::Value(true)) << p.api;
    second.as_object()["stream"] = json::Value(true);
    EXPECT_EQ(first, second) << p.api;
  }
}

// Runs each protocol with a key and with an empty one. An empty key must leave the key header out
// altogether, not send it blank, while anthropic-version goes out with or without a key.
TEST(ProtocolCalls, AuthenticationHeaders) {
  const ProxyEnvironment env;
  struct Row {
    const char* api;
    const char* key;
    // In this and the next two fields nullopt means that the header must be absent, which is not
    // the same as present and empty.
    std::optional<std::string> authorization;
    std::optional<std::string> api_key;
    std::optional<std::string> version;
  };
  const Row rows[] = {
      {"anthropic", "k", std::nullopt, "k", "2023-06-01"},
      {"anthropic", "", std::nullopt, std::nullopt, "2023-06-01"},
      {"responses", "k", "Bearer k", std::nullopt, std::nullopt},
      {"responses", "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    // A fresh fake for each row, so that requests[0] can only be the request of this row.
    FakeLlmServer fake;
    Model m = model_for(fake.base_url());
    m.api = row.api;
    m.key = row.key;
    fake.enqueue_turn(ModelTurn::say({"好"}));
    ASSERT_TRUE(ask(m, user_says("hi"), {})) << row.api;
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), row.authorization) << row.api << row.key;
    EXPECT_EQ(requests[0].header("x-api-key"), row.api_key) << row.api << row.key;
    EXPECT_EQ(requests[0].header("anthropic-version"), row.version) << row.api << row.key;
  }
}

// A probe makes two requests, so two turns are queued. The second answer is plain text without a
// tool call and accepts_tools is still true: it is enough that the service answers a request that
// offers a tool.
TEST(ProtocolCalls, ProbeOverEachProtocol) {
  const ProxyEnvironment env;
  for (const Protocol& p : kProtocols) {
    FakeLlmServer fake;
    fake.enqueue_turn(ModelTurn::say({"好"}));
    fake.enqueue_turn(ModelTurn::say({"好"}));
    const auto report = probe(model_on(fake, p), 10ms);
    EXPECT_TRUE(report.ok) << p.api;
    EXPECT_TRUE(report.accepts_tools) << p.api;
    EXPECT_EQ(report.message, "连接正常") << p.api;
    ASSERT_EQ(fake.request_count(), 2u) << p.api;
    // The second request is the one that carries the tool, found here by its name in the body.
    EXPECT_NE(fake.requests()[1].body.find("ts_probe_noop"), std::string::npos) << p.api;
  }
}

// Each row scripts a reply that must end in an error, and states both the error text and what the
// sink had received by then.
TEST(ProtocolCalls, Failures) {
  const ProxyEnvironment env;
  struct Row {
    const char* name;
    const char* api;
    const char* path;
    ScriptedReply reply;
    const char* error;
    // The pieces handed to the sink before the failure. They are not taken back, so a caller may
    // already have shown text when the error arrives.
    std::vector<std::string> live;
  };
  // A text event that the stream-error row places before its error event, so "Hel" goes out live
  // although the call fails afterwards.
  const std::string text_delta =
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})";
  // Not const, because the loop moves each reply out of its row.
  Row rows[] = {
      {"responses stream without a final response", "responses", FakeLlmServer::kResponsesPath,
       event_stream({"event: response.output_text.delta\n"
                     R"(data: {"type":"response.output_text.delta","delta":"x"})"}),
       "模型服务返回出错：流里没收到完整的回答", {"x"}},
      {"responses stream that failed", "responses", FakeLlmServer::kResponsesPath,
       event_stream({R"(data: {"type":"response.failed","response":{"status":"failed"}})"}),
       "模型服务返回出错：模型没答完", {}},
      {"messages stream with an error after text", "anthropic", FakeLlmServer::kMessagesPath,
       event_stream({R"(data: {"type":"message_start","message":{}})",
                     R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
                     text_delta,
                     R"(data: {"type":"error","error":{"type":"overloaded_error","message":"M"}})"}),
       "模型服务返回出错：M", {"Hel"}},
      {"messages stream opening a block beyond the bound", "anthropic",
       FakeLlmServer::kMessagesPath,
       event_stream({R"(data: {"type":"message_start","message":{}})",
                     R"(data: {"type":"content_block_start","index":4096,"content_block":{}})"}),
       "模型服务返回出错：内容块序号 4096 超出上限 1024", {}},
      {"messages whole reply without a content array", "anthropic", FakeLlmServer::kMessagesPath,
       ScriptedReply::json(R"({"type":"message","content":"hi"})"), "模型服务没给回答", {}},
  };
  for (Row& row : rows) {
    FakeLlmServer fake;
    // The reply is spent after this move; the other fields of the row are still read below.
    fake.enqueue_raw(row.path, std::move(row.reply));
    Model m = model_for(fake.base_url());
    m.api = row.api;
    StopFlag stop{false};
    std::vector<std::string> pieces;
    const quarn_agent::model::DeltaSink sink = [&](std::string_view s) { pieces.emplace_back(s); };
    const auto got = ask_streaming(m, user_says("hi"), {}, 8192, stop, sink);
    ASSERT_FALSE(got) << row.name;
    EXPECT_EQ(got.error().message(), row.error) << row.name;
    EXPECT_EQ(pieces, row.live) << row.name;
  }
}

// One bound on the tool calls of a reply, whatever the protocol and whether
// the reply came whole or streamed: at the bound the calls come back, one
// more and the reply is refused before any of them could run.
TEST(ProtocolCalls, OneBoundOnToolCalls) {
  const ProxyEnvironment env;
  // Kept in a named variable so that it lives until the test ends. Only tool_call_slots is given
  // here, and the next test expects a bound of 1024, so the 3 must not outlast this one.
  const quarn_agent::model::ScopedReplyLimits low({.tool_call_slots = 3});
  // The number in the text is an index from zero: with a bound of 3 the calls 0, 1 and 2 fit, and
  // the fourth call, index 3, is the first refused.
  const std::string refused = "模型服务返回出错：工具调用序号 3 超出上限 3";
  struct Row {
    const char* api;
    const char* path;
    // Renders a turn in the wire form of the protocol; the flag chooses the streamed form or the
    // whole one.
    ScriptedReply (*render)(const ModelTurn&, bool);
  };
  const Row rows[] = {
      {"chat-completions", FakeLlmServer::kChatPath, &FakeLlmServer::render_chat},
      {"responses", FakeLlmServer::kResponsesPath, &FakeLlmServer::render_responses},
      {"anthropic", FakeLlmServer::kMessagesPath, &FakeLlmServer::render_messages},
  };
  for (const Row& row : rows) {
    // With three protocols, two forms and two counts this makes twelve cases, told apart in a
    // failure by the trace text.
    for (const bool stream : {false, true}) {
      for (const std::size_t count : {std::size_t{3}, std::size_t{4}}) {
        SCOPED_TRACE(std::string(row.api) + (stream ? " streamed " : " whole ") +
                     std::to_string(count));
        FakeLlmServer fake;
        ModelTurn turn;
        for (std::size_t i = 0; i < count; ++i)
          turn.tool_calls.push_back({"call_" + std::to_string(i), "quarn_read_tags", "{}"});
        fake.enqueue_raw(row.path, row.render(turn, stream));
        Model m = model_for(fake.base_url());
        m.api = row.api;
        StopFlag stop{false};
        // The call asks for a stream in both forms. When stream is false the fake answers with a
        // whole reply all the same, so this covers the bound on that path too.
        const auto got = ask_streaming(m, user_says("hi"), {}, 8192, stop, [](std::string_view) {});
        if (count == 3) {
          ASSERT_TRUE(got) << got.error().message();
          EXPECT_EQ(got->message.as_object().find("tool_calls")->as_array().size(), 3u);
        } else {
          ASSERT_FALSE(got);
          EXPECT_EQ(got.error().message(), refused);
        }
        // The first call used up its reply, so the same one is queued again for send, which must
        // reach the same verdict with the same text.
        fake.enqueue_raw(row.path, row.render(turn, stream));
        const auto sent = quarn_agent::model::send(m, user_says("hi"), {}, 800);
        EXPECT_EQ(sent.has_value(), count == 3);
        if (!sent) {
          EXPECT_EQ(sent.error().message, refused);
        }
      }
    }
  }
}

// The whole reply of the flood: 20,000 calls under the standard bound.
TEST(ProtocolCalls, AWholeReplyOfTwentyThousandCallsIsRefused) {
  const ProxyEnvironment env;
  FakeLlmServer fake;
  ModelTurn turn;
  // The refusal names index 1024, the first one beyond 0 to 1023, and not the last index 19999:
  // the first call over the bound decides.
  for (int i = 0; i < 20000; ++i)
    turn.tool_calls.push_back({"c" + std::to_string(i), "quarn_read_tags", "{}"});
  fake.enqueue_raw(FakeLlmServer::kChatPath, FakeLlmServer::render_chat(turn, false));
  StopFlag stop{false};
  const auto got = ask_streaming(model_for(fake.base_url()), user_says("hi"), {}, 8192, stop,
                                 [](std::string_view) {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "模型服务返回出错：工具调用序号 1024 超出上限 1024");
}

}  // namespace
