/*
 * Runs the model calls against a local fake server and checks what was sent, what came back and
 * how failures are worded. A test queues its scripted replies first, makes the call, then compares
 * the reply or error and the number of requests the server saw; that number shows whether a call
 * retried, stopped early or never went out. The tests go from send(), through ask() and
 * ask_streaming() with their stop flag and sink, to probe(), which combines a plain request with
 * one that offers a tool.
 */
#include <gtest/gtest.h>

#include "agent/model/call_limits.hpp"
#include "agent/model/calls.hpp"
#include "model_call_fixture.hpp"
#include "support/text_cases.hpp"

namespace {

using namespace model_call_test;
using namespace std::chrono_literals;
using halvane_test::FakeLlmServer;
using halvane_test::ModelTurn;
using halvane_test::ScriptedReply;
using halvane_test::ScriptedToolCall;
using quarn_agent::model::ask;
using quarn_agent::model::ask_streaming;
using quarn_agent::model::Model;
using quarn_agent::model::probe;
using quarn_agent::model::ProbeReport;
using quarn_agent::model::send;
using quarn_agent::model::StopFlag;

constexpr const char* kPath = FakeLlmServer::kChatPath;

using halvane_test::repeat;

// The table fixes when a refusal leads to a second request: status 400 or 422, with the word
// "stream" in any case near the start of the body. The same word under status 500 does not count.
TEST(ModelSend, RetriesOnceWithoutStreamingWhenTheServiceRefusesIt) {
  const ProxyEnvironment env;
  struct Row {
    const char* name;
    unsigned status;
    std::string body;
    // Also decides the expected outcome: 2 means the retry went out and succeeded, 1 means the
    // first error was returned.
    std::size_t requests;
  };
  const Row rows[] = {
      {"400 naming streaming", 400, R"({"error":"Stream not supported"})", 2},
      {"422 naming streaming", 422, "STREAMING is off", 2},
      {"400 without the word", 400, "bad request", 1},
      {"the word only after character 240", 400, repeat("x", 241) + "stream", 1},
      {"another status", 500, "stream broke", 1},
  };
  for (const Row& row : rows) {
    FakeLlmServer fake;
    fake.enqueue_raw(kPath, ScriptedReply::json(row.body, row.status));
    // Queued for each row, even where no retry is expected: an unwanted second request would then
    // succeed, and the row would fail on its request count.
    fake.enqueue_raw(kPath, ScriptedReply::json(R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})"));
    const auto got = send(model_for(fake.base_url()), user_says("hi"), {}, 800);
    const auto requests = fake.requests();
    // Must stop the test on a mismatch, because requests[1] is read below.
    ASSERT_EQ(requests.size(), row.requests) << row.name;
    EXPECT_EQ(got.has_value(), row.requests == 2) << row.name;
    if (row.requests == 2) {
      const json::Value second = parsed(requests[1].body);
      // The retry has to say "stream": false outright and drop stream_options, which belongs to
      // streaming.
      EXPECT_EQ(*second.as_object().find("stream"), json::Value(false)) << row.name;
      EXPECT_FALSE(second.as_object().contains("stream_options")) << row.name;
      EXPECT_EQ(json::to_compact(got->message), R"({"content":"ok","role":"assistant"})");
    } else {
      EXPECT_EQ(got.error().status, row.status) << row.name;
    }
  }

  // The outcome of the second request is final, a failure too.
  FakeLlmServer fake;
  fake.enqueue_raw(kPath, ScriptedReply::json("no stream here", 400));
  // This refusal names streaming again, so applying the retry rule to it would send a third
  // request. The count of 2 and the second body in the message show that it is not applied.
  fake.enqueue_raw(kPath, ScriptedReply::json("stream still refused", 400));
  const auto got = send(model_for(fake.base_url()), user_says("hi"), {}, 800);
  EXPECT_EQ(fake.request_count(), 2u);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "模型服务返回 400 Bad Request：stream still refused");
}

// The order matters for a key lying across the cut. The key has 9 characters, so after 236 others
// it crosses character 240; clipping first would leave its first four in the message, where
// masking could no longer find them whole.
TEST(ModelSend, ErrorBodiesAreMaskedThenClipped) {
  const ProxyEnvironment env;
  const std::string key = "sk-秘密-123";
  struct Row {
    const char* name;
    // Appended to the base URL of the fake server, so that a secret can sit in its query.
    std::string base_suffix;
    std::string body;
    std::string shown;
  };
  // In the straddling row the mask makes 236 + 3 = 239 characters, which leaves room for one more
  // "e" before the ellipsis. The percent-encoded row holds the same key with its two Chinese
  // characters as UTF-8 escapes. In the last row the mask covers the question mark too.
  const Row rows[] = {
      {"300 characters", "", repeat("e", 300), repeat("e", 240) + "…"},
      {"the key inside", "", "bad key " + key + " given", "bad key *** given"},
      {"the key straddling character 240", "", repeat("e", 236) + key + repeat("e", 50),
       repeat("e", 236) + "***" + repeat("e", 1) + "…"},
      {"the key percent-encoded", "", "k=sk-%E7%A7%98%E5%AF%86-123", "k=***"},
      {"the query of the base URL echoed", "?api_key=SECRET", "no such url /v1?api_key=SECRET",
       "no such url /v1***"},
  };
  for (const Row& row : rows) {
    FakeLlmServer fake;
    // The path follows the whole base URL, its query included.
    fake.enqueue_raw(row.base_suffix.empty() ? kPath : "/v1", ScriptedReply::json(row.body, 401));
    Model m = model_for(fake.base_url() + row.base_suffix);
    m.key = key;
    const auto got = send(m, user_says("hi"), {}, 800);
    ASSERT_FALSE(got) << row.name;
    EXPECT_EQ(got.error().message, "模型服务返回 401 Unauthorized：" + row.shown) << row.name;
    // Checked apart from the exact text above, so that a row with a wrong `shown` cannot let the
    // key through unnoticed.
    EXPECT_EQ(got.error().message.find(key), std::string::npos) << row.name;
    EXPECT_EQ(got.error().message.find("SECRET"), std::string::npos) << row.name;
  }
}

TEST(ModelSend, TheKeyIsNeverSentWhereAHeaderWouldBreak) {
  const ProxyEnvironment env;
  FakeLlmServer fake;
  Model m = model_for(fake.base_url());
  // A line break inside the key would end its header and begin another one.
  m.key = "k\r\nX-Injected: 1";
  const auto got = send(m, user_says("hi"), {}, 800);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("连不上这个模型服务：")) << got.error().message;
  // The failure must not quote the key either, not even the part after the line break.
  EXPECT_EQ(got.error().message.find("Injected"), std::string::npos);
  // Shows that the call failed before a request reached the server, not after one was refused.
  EXPECT_EQ(fake.request_count(), 0u);
}

// One server and one sink serve all the steps, so their order counts: replies are used up in the
// order queued, and pieces must be cleared before a step that checks what the sink received.
TEST(ModelCalls, AskAndAskStreaming) {
  const ProxyEnvironment env;
  FakeLlmServer fake;
  StopFlag stop{false};
  std::vector<std::string> pieces;
  const quarn_agent::model::DeltaSink sink = [&](std::string_view p) { pieces.emplace_back(p); };
  const Model m = model_for(fake.base_url());

  // Settings that cannot make a request are refused; a service without an
  // answer failed upstream.
  const auto failure = [](const quarn_core::Result<quarn_agent::model::ModelReply>& r) {
    // Folds the error kind and the message into one string, so a single comparison checks both. An
    // unexpected success reads "a reply" and fails the comparison as well.
    if (r) return std::string("a reply");
    return std::string(r.error().kind() == quarn_core::ErrorKind::invalid_input ? "invalid: "
                       : r.error().kind() == quarn_core::ErrorKind::upstream    ? "upstream: "
                                                                                : "other: ") +
           r.error().message();
  };
  Model blank = m;
  // A model name of white space only counts as missing. ask() and ask_streaming() refuse it with
  // different messages, and neither sends a request.
  blank.model_id = " ";
  EXPECT_EQ(failure(ask(blank, user_says("hi"), {})), "invalid: 这个模型的连接信息不完整");
  EXPECT_EQ(failure(ask_streaming(blank, user_says("hi"), {}, 8192, stop, sink)),
            "invalid: 模型连接信息不完整，请先在 AI 助手页完成配置");
  EXPECT_EQ(fake.request_count(), 0u);

  // An answer can be missing in two ways: no choice at all, or a choice without a message. Both
  // end in the same upstream error.
  fake.enqueue_raw(kPath, ScriptedReply::json(R"({"choices":[]})"));
  EXPECT_EQ(failure(ask(m, user_says("hi"), {})), "upstream: 模型服务没给回答");
  fake.enqueue_raw(kPath, ScriptedReply::json(R"({"choices":[{"finish_reason":"stop"}]})"));
  EXPECT_EQ(failure(ask(m, user_says("hi"), {})), "upstream: 模型服务没给回答");
  fake.enqueue_raw(kPath, ScriptedReply::json(R"({"choices":[{"finish_reason":"stop"}]})"));
  EXPECT_EQ(failure(ask_streaming(m, user_says("hi"), {}, 8192, stop, sink)),
            "upstream: 模型服务没给回答");
  fake.enqueue_raw(kPath, ScriptedReply::json("down", 502));
  EXPECT_EQ(failure(ask(m, user_says("hi"), {})), "upstream: 模型服务返回 502 Bad Gateway：down");
  // Covers the failed ask_streaming() calls above: a call that ends in an error has handed nothing
  // to the sink.
  EXPECT_TRUE(pieces.empty());

  // A whole reply hands its content to the sink once.
  fake.enqueue_raw(kPath, ScriptedReply::json(R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})"));
  ASSERT_TRUE(ask_streaming(m, user_says("hi"), {}, 8192, stop, sink));
  EXPECT_EQ(pieces, std::vector<std::string>{"hi"});

  // A stream hands it piece by piece, and not again at the end.
  pieces.clear();
  ModelTurn turn = ModelTurn::say({"你", "好"});
  // The thinking text must show up in the message as reasoning_content but not in pieces, which
  // hold the answer alone.
  turn.thinking = "想想";
  turn.usage = halvane_test::ScriptedUsage{10, 5, 15};
  fake.enqueue_turn(turn);
  const auto streamed = ask_streaming(m, user_says("hi"), {}, 8192, stop, sink);
  ASSERT_TRUE(streamed) << streamed.error().message();
  // Two pieces and no third: handing over the joined text at the end as well would add "你好" here.
  EXPECT_EQ(pieces, (std::vector<std::string>{"你", "好"}));
  EXPECT_EQ(json::to_compact(streamed->message),
            R"({"content":"你好","reasoning_content":"想想","role":"assistant"})");
  EXPECT_EQ(json::to_compact(json::Value(streamed->usage)), R"({"input":10,"output":5,"total":15})");

  // Tool calls only: nothing reaches the sink and the content is null.
  pieces.clear();
  ModelTurn calls;
  // The arguments are JSON carried as a string. The expected message keeps them in that form, with
  // their quotes escaped, and lists the calls in the order given.
  calls.tool_calls = {{"call_1", "quarn_read_tags", R"({"names":["a"]})"},
                      {"call_2", "quarn_list_screens", "{}"}};
  fake.enqueue_turn(calls);
  const auto called = ask_streaming(m, user_says("hi"), {}, 8192, stop, sink);
  ASSERT_TRUE(called) << called.error().message();
  EXPECT_TRUE(pieces.empty());
  EXPECT_EQ(json::to_compact(called->message),
            R"({"content":null,"role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{\"names\":[\"a\"]}","name":"quarn_read_tags"},"id":"call_1","type":"function"},)"
            R"({"function":{"arguments":"{}","name":"quarn_list_screens"},"id":"call_2","type":"function"}]})");
}

// A stop seen before sending asks nothing: a round says so in its reply, the
// plain call of the connection test fails with "已停止".
TEST(ModelCalls, AStopBeforeSendingIsAStoppedReply) {
  // No reply is queued, since neither kind of stop may lead to a request; the count at the end
  // confirms it.
  const ProxyEnvironment env;
  FakeLlmServer fake;
  const Model m = model_for(fake.base_url());
  std::vector<std::string> pieces;
  const quarn_agent::model::DeltaSink sink = [&](std::string_view p) { pieces.emplace_back(p); };
  // One row for each source of a stop: the flag handed to ask_streaming(), and the shutdown state,
  // which reaches calls that take no flag.
  struct Row {
    const char* name;
    bool flag;
    bool shutdown;
  };
  const Row rows[] = {{"the turn's flag", true, false}, {"the server's stop", false, true}};
  for (const Row& row : rows) {
    StopFlag stop{row.flag};
    // Shutdown is state shared by the whole process, not tied to this model or call, so it has to
    // be undone before the next row.
    if (row.shutdown) quarn_agent::model::begin_shutdown();
    const auto round = ask_streaming(m, user_says("hi"), {}, 8192, stop, sink);
    // The plain call has no flag: only the server's stop reaches it.
    const auto plain = row.shutdown ? std::optional(ask(m, user_says("hi"), {})) : std::nullopt;
    // Stands before the assertions because a failing ASSERT leaves the test at once, and the
    // shutdown state would then spill over into later tests.
    quarn_agent::model::end_shutdown_for_tests();
    // A stopped round is a success, not an error: it has a reply with `stopped` set and a null
    // message, so a caller must look at `stopped` before using the message.
    ASSERT_TRUE(round) << row.name << ": " << round.error().message();
    EXPECT_TRUE(round->stopped) << row.name;
    EXPECT_TRUE(round->message.is_null()) << row.name;
    if (plain) {
      ASSERT_FALSE(*plain) << row.name;
      EXPECT_EQ(plain->error().message(), "已停止") << row.name;
      EXPECT_EQ(plain->error().kind(), quarn_core::ErrorKind::unavailable) << row.name;
    }
  }
  EXPECT_TRUE(pieces.empty());
  EXPECT_EQ(fake.request_count(), 0u);
}

// The streaming request is refused and the second one answers with a whole reply. The sink must
// get that content exactly once and nothing of the refusal text, so a caller sees no trace of the
// retry.
TEST(ModelCalls, AskStreamingRetryKeepsTheStopFlagButNotTheSink) {
  const ProxyEnvironment env;
  FakeLlmServer fake;
  fake.enqueue_raw(kPath, ScriptedReply::json("stream: unsupported", 400));
  fake.enqueue_raw(kPath, ScriptedReply::json(R"({"choices":[{"message":{"role":"assistant","content":"whole"}}]})"));
  StopFlag stop{false};
  std::vector<std::string> pieces;
  const quarn_agent::model::DeltaSink sink = [&](std::string_view p) { pieces.emplace_back(p); };
  ASSERT_TRUE(ask_streaming(model_for(fake.base_url()), user_says("hi"), {}, 8192, stop, sink));
  EXPECT_EQ(pieces, std::vector<std::string>{"whole"});
  EXPECT_EQ(fake.request_count(), 2u);
}

// Separates a definite answer about tools from an open one. A 404 on the tool request turns tool
// support off while the connection still counts as good; a repeated 503 or a 403 makes the probe
// fail and leaves the previous setting alone.
TEST(ModelProbe, Table) {
  const ProxyEnvironment env;
  const std::string ok = R"({"choices":[{"message":{"role":"assistant","content":"好"}}]})";
  struct Row {
    const char* name;
    // In the order of the requests: the first answers the plain request, the second the one with a
    // tool, a third the repeat after a 503.
    std::vector<ScriptedReply> replies;
    bool ok;
    bool accepts_tools;
    // Only the beginning is compared. "连接正常" also begins the message for refused tools, so
    // accepts_tools is what tells those rows apart.
    std::string prefix;
    std::size_t requests;
  };
  // What the model claims before the probe. Rows that expect `previous` check that an open outcome
  // hands this value back.
  const bool previous = true;
  // Not const, because the loop below moves the replies out of the rows.
  Row rows[] = {
      {"both answer", {ScriptedReply::json(ok), ScriptedReply::json(ok)}, true, true, "连接正常", 2},
      {"tool request without a message still counts",
       {ScriptedReply::json(ok), ScriptedReply::json(R"({"choices":[{"finish_reason":"stop"}]})")},
       true, true, "连接正常", 2},
      {"503 then 200 after the pause",
       {ScriptedReply::json(ok), ScriptedReply::json("busy", 503), ScriptedReply::json(ok)}, true,
       true, "连接正常", 3},
      {"tools refused with 404", {ScriptedReply::json(ok), ScriptedReply::json("no", 404)}, true,
       false, "连接正常，但带工具定义的请求被拒：模型服务返回 404 Not Found：no", 2},
      {"refused outright", {ScriptedReply::json("who", 401)}, false, previous,
       "模型服务返回 401 Unauthorized：who", 1},
      {"503 twice",
       {ScriptedReply::json(ok), ScriptedReply::json("busy", 503), ScriptedReply::json("busy", 503)},
       false, previous, "工具校验没跑完，工具支持沿用上次结果：模型服务返回 503", 3},
      {"403 on the tool request", {ScriptedReply::json(ok), ScriptedReply::json("x", 403)}, false,
       previous, "工具校验没跑完，工具支持沿用上次结果：", 2},
  };
  for (Row& row : rows) {
    // A new server for each row starts with an empty queue and a count of zero, so a reply left
    // over in one row cannot answer another.
    FakeLlmServer fake;
    for (auto& r : row.replies) fake.enqueue_raw(kPath, std::move(r));
    Model m = model_for(fake.base_url());
    m.supports_tools = previous;
    const ProbeReport got = probe(m, 10ms);
    EXPECT_EQ(got.ok, row.ok) << row.name;
    EXPECT_EQ(got.accepts_tools, row.accepts_tools) << row.name;
    EXPECT_TRUE(got.message.starts_with(row.prefix)) << row.name << ": " << got.message;
    EXPECT_EQ(fake.request_count(), row.requests) << row.name;
  }

  // The previous tool support is kept whichever it was.
  Model closed = model_for("http://127.0.0.1:" + std::to_string(halvane_test::closed_local_port()));
  // The table starts from true, so a probe that reported true for every open outcome would pass
  // it. Starting from false here rules that out.
  closed.supports_tools = false;
  const ProbeReport down = probe(closed, 10ms);
  EXPECT_FALSE(down.ok);
  EXPECT_FALSE(down.accepts_tools);
  EXPECT_TRUE(down.message.starts_with("连不上这个模型服务：")) << down.message;
}

// Compares whole bodies, so a field added, dropped or renamed in either probe request fails the
// test. The tool request differs from the plain one in its smaller max_tokens and in offering one
// tool without parameters, with tool_choice left at auto.
TEST(ModelProbe, Requests) {
  const ProxyEnvironment env;
  FakeLlmServer fake;
  const std::string ok = R"({"choices":[{"message":{"role":"assistant","content":"好"}}]})";
  fake.enqueue_raw(kPath, ScriptedReply::json(ok));
  fake.enqueue_raw(kPath, ScriptedReply::json(ok));
  ASSERT_TRUE(probe(model_for(fake.base_url()), 10ms).ok);
  const auto requests = fake.requests();
  // Guards the two indexed reads below: with fewer requests the test ends here.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body,
            R"({"max_tokens":800,"messages":[{"content":"只回一个字：好","role":"user"}],)"
            R"("model":"fake-model","stream":true,"stream_options":{"include_usage":true}})");
  EXPECT_EQ(requests[1].body,
            R"({"max_tokens":16,"messages":[{"content":"只回一个字：好","role":"user"}],)"
            R"("model":"fake-model","stream":true,"stream_options":{"include_usage":true},)"
            R"("tool_choice":"auto","tools":[{"function":{"description":"只做连通性检查，不要调用它",)"
            R"("name":"ts_probe_noop","parameters":{"properties":{},"type":"object"}},"type":"function"}]})");
}

}  // namespace
