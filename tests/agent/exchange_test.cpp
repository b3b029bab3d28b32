/*
 * Sends chat requests to fake servers on this machine and checks the request that arrives, the
 * folded reply and the pieces handed to the sink. A test queues a scripted reply, makes the call
 * and compares its outcome as one text, which holds either the reply or an error. Delayed and cut
 * replies exercise time-outs, stops and shutdown. Shutdown and the reply limits act on calls
 * without being passed to them, so a test that changes them must put them back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/model/call_limits.hpp"
#include "agent/model/calls.hpp"
#include "agent/model/chat_protocol.hpp"
#include "model_call_fixture.hpp"

namespace {

using namespace model_call_test;
using namespace std::chrono_literals;
using halvane_test::FakeLlmServer;
using halvane_test::FakeUltoGateway;
using halvane_test::ScriptedReply;
using quarn_agent::model::exchange;
using quarn_agent::model::Model;
using quarn_agent::model::StopFlag;

constexpr const char* kChatPath = FakeLlmServer::kChatPath;

json::Value chat_body(const Model& m) {
  // The text "hi" and the limit 800 reappear in the exact request body checked in the first test,
  // so they change together.
  return quarn_agent::model::build_chat_request(m, user_says("hi"), {}, 800);
}

// Each piece is sent as a chunk of its own, `every` apart, so callers decide where the stream is
// cut and how fast it runs.
ScriptedReply stream_of(std::vector<std::string> pieces,
                        std::string type = "text/event-stream; charset=utf-8",
                        std::chrono::milliseconds every = {}) {
  return ScriptedReply::chunked(200, {{"Content-Type", std::move(type)}}, pieces, every);
}

// The text is pasted in without escaping, so it must not contain quotes, backslashes or control
// characters. Callers add the "data: " prefix and the blank line.
std::string delta(const std::string& text) {
  return R"({"choices":[{"delta":{"content":")" + text + R"("}}]})";
}

// The folded reply of a stream whose only content is `text`.
std::string folded(const std::string& text) {
  // finish_reason and usage are null because the chunks made by delta() carry neither. The keys
  // are sorted, as in the real folded reply.
  return R"({"choices":[{"finish_reason":null,"message":{"content":")" + text +
         R"(","role":"assistant"}}],"usage":null})";
}

// The pieces are kept beside the outcome because a call may hand text to the sink and still fail.
struct Called {
  std::string outcome;
  std::vector<std::string> pieces;
};

Called call(const Model& m, const StopFlag* stop = nullptr) {
  Called out;
  // Each view is copied into a string of its own, so the pieces do not depend on the reader's
  // buffer after the sink returns.
  quarn_agent::model::DeltaSink sink = [&](std::string_view p) { out.pieces.emplace_back(p); };
  // The expected texts show the form: the reply's JSON, or "error" with the HTTP status and a
  // message. A dash replaces the status when the connection, the reading, a size limit or a stop
  // ended the call.
  out.outcome = outcome(exchange(m, "chat/completions", chat_body(m), stop, &sink));
  return out;
}

TEST(ModelExchange, UrlHeadersAndBody) {
  const ProxyEnvironment env;
  FakeLlmServer fake;
  // The empty key is the second case: it must leave the Authorization header out, not send "Bearer
  // " with nothing behind it.
  for (const std::string key : {"k", ""}) {
    fake.enqueue_raw(kChatPath, ScriptedReply::json(R"({"choices":[]})"));
    // The slashes at the end must not reach the request line; the target expected below has a
    // single slash before chat.
    Model m = model_for(fake.base_url() + "//");
    m.key = key;
    // The request asks for a stream, but a JSON reply is still accepted and returned as it came.
    EXPECT_EQ(call(m).outcome, R"({"choices":[]})");
  }
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // An Expect header would let the client hold back the body until the server answers.
    EXPECT_EQ(r.header("Expect"), std::nullopt);
    EXPECT_EQ(r.header("x-api-key"), std::nullopt);
    EXPECT_EQ(r.header("anthropic-version"), std::nullopt);
    // A missing Accept header passes as well; only asking for an event stream is ruled out.
    EXPECT_EQ(r.header("Accept").value_or("").find("event-stream"), std::string::npos);
    EXPECT_EQ(r.body,
              R"({"max_tokens":800,"messages":[{"content":"hi","role":"user"}],"model":"fake-model",)"
              R"("stream":true,"stream_options":{"include_usage":true}})");
  }
}

TEST(ModelExchange, RepliesByContentTypeAndStreamLines) {
  const ProxyEnvironment env;
  struct Row {
    const char* name;
    ScriptedReply reply;
    // Empty when the end of the message comes from the transport; then only its beginning is
    // compared.
    std::string want;
    std::vector<std::string> pieces;
  };
  const std::string whole = R"({"choices":[{"message":{"content":"w","role":"assistant"}}]})";
  std::string every_byte = "data: " + delta("中文") + "\n\n";
  std::vector<std::string> bytes;
  // Every byte becomes a chunk, which cuts the field name, the JSON and the three-byte characters.
  // The sink must still get "中文" as one piece, since text is handed on by whole lines.
  for (char c : every_byte) bytes.emplace_back(1, c);
  // The line number in the UTF-8 row counts empty lines too: the first data line is 1, the blank
  // one 2 and the bad one 3. The array is not const because the replies are moved out of it.
  Row rows[] = {
      {"json read whole", ScriptedReply::json(whole), whole, {}},
      {"event stream with a charset", stream_of({"data: " + delta("a") + "\n\n"}), folded("a"), {"a"}},
      {"media type in capitals is read whole", stream_of({"data: {}\n\n"}, "TEXT/EVENT-STREAM"),
       "error 200: 模型服务返回的不是 JSON", {}},
      {"an error status with an event stream is read whole",
       ScriptedReply::chunked(500, {{"Content-Type", "text/event-stream"}}, {"oops"}),
       "error 500: 模型服务返回 500 Internal Server Error：oops", {}},
      {"CRLF lines, last line without a line feed, events after [DONE]",
       stream_of({"data: " + delta("a") + "\r\n\r\n", "data: [DONE]\r\n\r\n",
                  "data: " + delta("b")}),
       folded("ab"), {"a", "b"}},
      {"split at every byte", ScriptedReply::chunked(200, {{"Content-Type", "text/event-stream"}}, bytes),
       folded("中文"), {"中文"}},
      {"a line that is not UTF-8", stream_of({"data: " + delta("a") + "\n\n", "data: \xC3\x28\n\n"}),
       "error -: 读返回时断了：第 3 行不是有效的 UTF-8 文本", {"a"}},
      {"an error chunk after text",
       stream_of({"data: " + delta("partial") + "\n\n", R"(data: {"error":{"message":"boom"}})" "\n\n"}),
       "error 200: 模型服务返回出错：boom", {"partial"}},
      {"a body cut short", [] {
         ScriptedReply r = stream_of({"data: " + delta("a") + "\n\n"});
         // The connection ends after the chunks without a proper end of the body, so the call
         // fails although "a" has already reached the sink.
         r.close_after_chunks = true;
         return r;
       }(),
       "", {"a"}},
  };
  for (Row& row : rows) {
    // A new server for each row, so no reply or request is carried over to the next one.
    FakeLlmServer fake;
    fake.enqueue_raw(kChatPath, std::move(row.reply));
    const Called got = call(model_for(fake.base_url()));
    if (row.want.empty()) {
      EXPECT_TRUE(got.outcome.starts_with("error -: 读返回时断了：")) << row.name << ": " << got.outcome;
    } else {
      EXPECT_EQ(got.outcome, row.want) << row.name;
    }
    // Checked for failed rows too: text that arrived before the error stays delivered.
    EXPECT_EQ(got.pieces, row.pieces) << row.name;
  }
}

// The redirect points to a second live server, so following it would succeed and be counted there.
// The 302 must come back as an error with its body, and the second server must see nothing.
TEST(ModelExchange, RedirectsAreNotFollowed) {
  const ProxyEnvironment env;
  FakeLlmServer first;
  FakeLlmServer second;
  ScriptedReply moved = ScriptedReply::json("moved", 302);
  moved.headers = {{"Location", second.base_url() + "/chat/completions"}};
  first.enqueue_raw(kChatPath, moved);
  const Called got = call(model_for(first.base_url()));
  EXPECT_EQ(got.outcome, "error 302: 模型服务返回 302 Found：moved");
  EXPECT_EQ(second.request_count(), 0u);
}

TEST(ModelExchange, ProxyVariables) {
  FakeLlmServer fake;
  FakeUltoGateway proxy;  // records what a proxy would be asked
  // Nothing listens on this port, so a row that wrongly picked this proxy would fail to connect.
  const std::string dead = "http://127.0.0.1:" + std::to_string(halvane_test::closed_local_port());
  const std::string via = "http://127.0.0.1:" + std::to_string(proxy.port());
  // This host is reached only through the proxy, which is given the full URL, so the rows do not
  // need the name to resolve.
  const std::string other = "http://model.example:8000/v1";
  // 0.0.0.0 reaches this machine's listeners but is not a loopback name, so
  // only no_proxy keeps it away from the proxy.
  const std::string zero = "http://0.0.0.0:" + std::to_string(fake.port()) + "/v1";
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    std::string base_url;
    std::string proxy_saw;  // empty: the proxy got nothing
  };
  const Row rows[] = {
      {"a loopback target is always direct",
       {{"http_proxy", dead}, {"HTTPS_PROXY", dead}, {"ALL_PROXY", dead}}, fake.base_url(), ""},
      {"http_proxy", {{"http_proxy", via}}, other, "http://model.example:8000/v1/chat/completions"},
      {"HTTP_PROXY", {{"HTTP_PROXY", via}}, other, "http://model.example:8000/v1/chat/completions"},
      {"lower case wins", {{"http_proxy", via}, {"HTTP_PROXY", dead}}, other,
       "http://model.example:8000/v1/chat/completions"},
      {"https_proxy is not for http", {{"https_proxy", via}, {"no_proxy", ""}}, zero, ""},
      {"not a loopback name goes through the proxy", {{"http_proxy", via}}, zero,
       "http://0.0.0.0:" + std::to_string(fake.port()) + "/v1/chat/completions"},
      {"no_proxy", {{"http_proxy", via}, {"no_proxy", "0.0.0.0"}}, zero, ""},
      {"NO_PROXY", {{"http_proxy", via}, {"NO_PROXY", "0.0.0.0"}}, zero, ""},
  };
  for (const Row& row : rows) {
    // Set before the call and replaced for each row, so the variables of one row do not decide the
    // next.
    const ProxyEnvironment env(row.env);
    // Both servers serve all rows and their counts keep growing, so each row compares against the
    // counts taken just before its call.
    const std::size_t before = proxy.request_count();
    const std::size_t fake_before = fake.request_count();
    // Queued even for rows that end at the proxy. Their replies stay in the queue, which does no
    // harm because all of them are the same.
    fake.enqueue_raw(kChatPath, ScriptedReply::json(R"({"ok":1})"));
    const Called got = call(model_for(row.base_url));
    const auto seen = proxy.requests();
    if (row.proxy_saw.empty()) {
      // Going direct takes two proofs: the proxy saw nothing new, and the fake server got exactly
      // one more request and gave the answer.
      EXPECT_EQ(seen.size(), before) << row.name;
      EXPECT_EQ(got.outcome, R"({"ok":1})") << row.name;
      EXPECT_EQ(fake.request_count(), fake_before + 1) << row.name;
    } else {
      ASSERT_EQ(seen.size(), before + 1) << row.name;
      // A proxy gets the absolute URL as its target, not just the path. What it answers does not
      // matter here, so the outcome is not compared.
      EXPECT_EQ(seen.back().target, row.proxy_saw) << row.name;
    }
  }
}

TEST(ModelExchange, TimeOutsAndStops) {
  const ProxyEnvironment env;
  // The second argument is the idle time-out in milliseconds. The delays of 1500 ms below are well
  // beyond these 400 ms.
  const Model quick_template = model_for("", 400);
  struct Row {
    const char* name;
    ScriptedReply reply;
    std::string prefix;
  };
  ScriptedReply late_head = ScriptedReply::json("{}");
  late_head.delay_before_head = 1500ms;
  ScriptedReply stalled_body = ScriptedReply::json(R"({"choices":[]})");
  stalled_body.stall_after_head = 1500ms;
  // The head and three bytes arrive before the silence, so the failure belongs to reading the body
  // and has another message than a late head.
  stalled_body.body_bytes_before_stall = 3;
  std::vector<std::string> steady;
  // Twenty chunks 100 ms apart take about 2 s, five times the time-out, and the call must still
  // succeed. The limit is on silence between chunks, not on the whole call.
  for (int i = 0; i < 20; ++i) steady.push_back("data: " + delta("x") + "\n\n");
  ScriptedReply stalled_stream =
      ScriptedReply::chunked(200, {{"Content-Type", "text/event-stream"}}, {});
  // The first event comes at once and the next after 1500 ms, so the time-out strikes in the
  // middle of the stream.
  stalled_stream.chunks = {{0ms, "data: " + delta("a") + "\n\n"}, {1500ms, "data: [DONE]\n\n"}};
  Row rows[] = {
      {"head late", late_head, "error -: 连不上这个模型服务："},
      {"whole body stalls", stalled_body, "error -: 读不到返回："},
      {"a chunk every 100 ms for 2 s", stream_of(steady, "text/event-stream", 100ms),
       R"({"choices":[{"finish_reason":null,"message":{"content":"xxxxxxxxxxxxxxxxxxxx")"},
      {"stream stalls", stalled_stream, "error -: 读返回时断了："},
  };
  for (Row& row : rows) {
    FakeLlmServer fake;
    fake.enqueue_raw(kChatPath, std::move(row.reply));
    Model m = quick_template;
    m.base_url = fake.base_url();
    const Called got = call(m);
    // Only the beginning is compared; what follows in the time-out rows is the transport's own
    // wording.
    EXPECT_TRUE(got.outcome.starts_with(row.prefix)) << row.name << ": " << got.outcome;
  }

  Model closed = quick_template;
  closed.base_url = "http://127.0.0.1:" + std::to_string(halvane_test::closed_local_port()) + "/v1";
  FakeLlmServer unused;
  // A refused connection is reported with the same opening words as a head that comes too late.
  EXPECT_TRUE(call(closed).outcome.starts_with("error -: 连不上这个模型服务："));
}

TEST(ModelExchange, StopFlag) {
  const ProxyEnvironment env;
  FakeLlmServer fake;
  StopFlag stop{true};
  // A flag set beforehand ends the call before it connects, so the message has no prefix and the
  // server counts no request.
  EXPECT_EQ(call(model_for(fake.base_url()), &stop).outcome, "error -: 已停止");
  EXPECT_EQ(fake.request_count(), 0u);

  // Set by the sink at the first piece while lines keep coming: the next line stops it.
  std::vector<std::string> many;
  for (int i = 0; i < 50; ++i) many.push_back("data: " + delta("x") + "\n\n");
  fake.enqueue_raw(kChatPath, stream_of(many, "text/event-stream", 20ms));
  stop = false;
  std::vector<std::string> pieces;
  quarn_agent::model::DeltaSink sink = [&](std::string_view p) {
    pieces.emplace_back(p);
    stop = true;
  };
  const Model m = model_for(fake.base_url());
  // The prefix about the broken reading appears because the stream had begun, unlike in the call
  // above.
  EXPECT_EQ(outcome(exchange(m, "chat/completions", chat_body(m), &stop, &sink)),
            "error -: 读返回时断了：已停止");
  // The line after the first must not reach the sink.
  EXPECT_EQ(pieces.size(), 1u);
}

// A stop set while the service sends nothing ends the wait long before the
// idle time-out, before the head and in the middle of a stream alike.
TEST(ModelExchange, AStopEndsASilentWait) {
  const ProxyEnvironment env;
  struct Row {
    const char* name;
    ScriptedReply reply;
    std::string outcome;
  };
  ScriptedReply no_head = stream_of({"data: " + delta("a") + "\n\n"});
  // Longer than the 20 s time-out used below. A call that missed the stop would end by time-out
  // instead, with another message and far above the 5 s allowed.
  no_head.delay_before_head = 30s;
  ScriptedReply mid_stream = stream_of({"data: " + delta("a") + "\n\n"});
  mid_stream.chunks.push_back({30s, "data: [DONE]\n\n"});
  Row rows[] = {
      {"before the head", no_head, "error -: 连不上这个模型服务：已停止"},
      {"after the first line", mid_stream, "error -: 读返回时断了：已停止"},
  };
  for (Row& row : rows) {
    FakeLlmServer fake;
    fake.enqueue_raw(kChatPath, std::move(row.reply));
    const Model m = model_for(fake.base_url(), 20000);
    StopFlag stop{false};
    std::thread stopper([&] {
      // Waits up to 2 s (200 times 10 ms) for the request to arrive, so that the stop falls into
      // the wait for the reply and not before sending, which gives a different message.
      for (int i = 0; i < 200 && fake.request_count() == 0; ++i) std::this_thread::sleep_for(10ms);
      // Leaves time for the first line of the mid-stream row to be read before the stop.
      std::this_thread::sleep_for(200ms);
      stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    const Called got = call(m, &stop);
    const auto took = std::chrono::steady_clock::now() - started;
    // The thread uses the server and the flag by reference, so it must end before they go out of
    // scope; destroying a thread that was not joined would end the program.
    stopper.join();
    EXPECT_EQ(got.outcome, row.outcome) << row.name;
    EXPECT_LT(took, 5s) << row.name << ": the idle time-out is 20 s";
  }
}

// No stop flag is passed here: the shutdown set from another thread must reach the running call by
// itself and refuse later calls until it is lifted.
TEST(ModelExchange, ShutdownEndsAStalledCall) {
  const ProxyEnvironment env;
  FakeLlmServer fake;
  ScriptedReply stalled = stream_of({"data: " + delta("a") + "\n\n"});
  stalled.chunks.push_back({20s, "data: [DONE]\n\n"});
  fake.enqueue_raw(kChatPath, stalled);
  // With a time-out of 60 s and the next chunk after 20 s, an end within 3 s can come only from
  // the shutdown.
  const Model m = model_for(fake.base_url(), 60000);
  std::thread stopper([] {
    // Gives the call time to read the first line, since the expected message is the one for a
    // stream already begun.
    std::this_thread::sleep_for(300ms);
    quarn_agent::model::begin_shutdown();
  });
  const auto started = std::chrono::steady_clock::now();
  const Called got = call(m);
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  // Later calls stop before sending anything.
  const std::size_t sent = fake.request_count();
  EXPECT_EQ(call(m).outcome, "error -: 已停止");
  EXPECT_EQ(fake.request_count(), sent);
  // Must run before the test ends, or calls in later tests would stop at once.
  quarn_agent::model::end_shutdown_for_tests();
  EXPECT_EQ(got.outcome, "error -: 读返回时断了：已停止");
  EXPECT_LT(took, 3s);
}

TEST(ModelExchange, ReplyCaps) {
  const ProxyEnvironment env;
  // Lives to the end of the test, so the low limits hold for every call below.
  const quarn_agent::model::ScopedReplyLimits low({.whole_body_bytes = 64, .stream_bytes = 256});
  struct Row {
    const char* name;
    ScriptedReply reply;
    std::string prefix;
  };
  std::vector<std::string> long_stream;
  // Each event is 54 bytes: 46 of JSON, 6 of prefix and 2 line feeds. Four make 216 and the fifth
  // 270, so the limit of 256 is passed halfway through the ten.
  for (int i = 0; i < 10; ++i) long_stream.push_back("data: " + delta("xxxxxxxx") + "\n\n");
  // Blanks before JSON are legal, so only the size decides: 62 blanks and "{}" make exactly 64
  // bytes and pass, while 65 blanks make 67 and fail. The tool-call row is small but names index
  // 5000, above the limit of 1024, and reports status 200 because the reply itself arrived whole.
  Row rows[] = {
      {"whole body", ScriptedReply::json(std::string(65, ' ') + "{}"), "error -: 读不到返回：回复超过了 64 字节 的上限"},
      {"whole body at the limit", ScriptedReply::json(std::string(62, ' ') + "{}"), "{}"},
      {"stream", stream_of(long_stream), "error -: 读返回时断了：回复超过了 256 字节 的上限"},
      {"tool-call index", stream_of({R"(data: {"choices":[{"delta":{"tool_calls":[{"index":5000}]}}]})" "\n\n"}),
       "error 200: 模型服务返回出错：工具调用序号 5000 超出上限 1024"},
  };
  for (Row& row : rows) {
    FakeLlmServer fake;
    fake.enqueue_raw(kChatPath, std::move(row.reply));
    const Called got = call(model_for(fake.base_url()));
    EXPECT_TRUE(got.outcome.starts_with(row.prefix)) << row.name << ": " << got.outcome;
  }
}

}  // namespace
