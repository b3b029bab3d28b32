/*
 * Runs the HTTP client against a scripted server inside the test process and checks both the
 * response and what the server counted. Requests go out in three ways: blocking, as a coroutine on
 * an io_context, and streamed through handlers. A response tells apart how the exchange ended,
 * whether the head arrived, and the status, so the tests look at these separately. The last test
 * adds a second server that plays the proxy.
 */
#include "core/async/async.hpp"
#include "core/http/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/fake_ulto_gateway.hpp"
#include "support/run_awaitable.hpp"

#include <atomic>
#include <map>
#include <thread>

namespace {

namespace http = quarn_core::http;
using halvane_test::FakeUltoGateway;
using halvane_test::ScriptedReply;
using namespace std::chrono_literals;

// The defaults allow 2 s for the whole exchange and a body of 1048576 bytes; tests that need to
// hit a limit pass smaller ones.
http::Client make_client(std::chrono::milliseconds timeout = 2s, std::size_t cap = 1 << 20) {
  http::ClientOptions o;
  o.total_timeout = timeout;
  o.max_body_bytes = cap;
  auto c = http::Client::create(o);
  EXPECT_TRUE(c.has_value());
  return *c;
}

http::Request get(const FakeUltoGateway& gw, std::string path) {
  http::Request r;
  r.method = "GET";
  r.url = gw.base_url() + path;
  return r;
}

TEST(HttpClient, ErrorStatusStopsAtTheHeadUnlessTheBodyIsWanted) {
  FakeUltoGateway gw;
  gw.set_default("/e", ScriptedReply::json(R"({"error":"boom"})", 503));
  const auto client = make_client();

  // ok() says that the exchange worked, not that the status was a success, so a 503 passes it. The
  // body stays empty because the request did not ask for an error body.
  const auto skipped = client.send_blocking(get(gw, "/e"));
  EXPECT_TRUE(skipped.ok()) << skipped.error_text;
  EXPECT_TRUE(skipped.head_arrived);
  EXPECT_EQ(skipped.status, 503);
  EXPECT_EQ(skipped.body, "");

  auto wanted_req = get(gw, "/e");
  wanted_req.read_error_body = true;
  const auto wanted = client.send_blocking(wanted_req);
  EXPECT_TRUE(wanted.ok()) << wanted.error_text;
  EXPECT_EQ(wanted.body, R"({"error":"boom"})");
  bool saw_type = false;
  for (const auto& [k, v] : wanted.headers)
    saw_type = saw_type || (k == "Content-Type" && v == "application/json");
  EXPECT_TRUE(saw_type);
}

TEST(HttpClient, RedirectIsReturnedNotFollowed) {
  FakeUltoGateway gw;
  ScriptedReply moved;
  moved.status = 307;
  moved.headers = {{"Location", gw.base_url() + "/target"}};
  gw.set_default("/from", moved);
  gw.set_default("/target", ScriptedReply::json("{}"));

  auto req = get(gw, "/from");
  // A 307 asks for the same method and body at the new address, so following it would send the
  // POST a second time. Both paths live on the same fake, which is why a count of one shows that
  // the target was not contacted.
  req.method = "POST";
  req.body = "{}";
  const auto r = make_client().send_blocking(req);
  EXPECT_TRUE(r.ok()) << r.error_text;
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(gw.request_count(), 1u);
}

TEST(HttpClient, BodyLimitAndTimeOutAreReportedWithTheHeadFlag) {
  FakeUltoGateway gw;
  gw.set_default("/big", ScriptedReply::json(std::string(5000, 'x')));
  gw.set_default("/exact", ScriptedReply::json(std::string(1000, 'x')));
  ScriptedReply late;
  late.delay_before_head = 2s;
  gw.set_default("/late", late);
  ScriptedReply stalled = ScriptedReply::json(std::string(100, 'y'));
  stalled.stall_after_head = 2s;
  // The head and 10 of the 100 bytes arrive, then the 2 s stall outlasts the client's 500 ms, so
  // the time-out strikes with the head already seen. The /late reply waits before its head, so
  // there the flag stays false.
  stalled.body_bytes_before_stall = 10;
  gw.set_default("/stall", stalled);

  // The cap is inclusive: a body of exactly 1000 bytes passes, one of 5000 fails.
  const auto client = make_client(500ms, 1000);
  struct Row {
    const char* path;
    http::Failure failure;
    bool head;
  };
  const Row rows[] = {
      {"/exact", http::Failure::none, true},
      {"/big", http::Failure::body_too_large, true},
      {"/late", http::Failure::timed_out, false},
      {"/stall", http::Failure::timed_out, true},
  };
  for (const auto& row : rows) {
    const auto r = client.send_blocking(get(gw, row.path));
    EXPECT_EQ(r.failure, row.failure) << row.path << ": " << r.error_text;
    EXPECT_EQ(r.head_arrived, row.head) << row.path;
    EXPECT_EQ(r.error_text.empty(), row.failure == http::Failure::none) << row.path;
  }
}

TEST(HttpClient, SequentialRequestsReuseTheConnection) {
  FakeUltoGateway gw;
  gw.set_default("/a", ScriptedReply::json("{}"));
  const auto client = make_client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send_blocking(get(gw, "/a")).ok());
  // A count of 1 after three requests means that the later two went over the first connection,
  // which the shared client kept open.
  EXPECT_EQ(gw.connection_count(), 1u);
}

// The exchange runs off the I/O thread: while requests wait on a slow server,
// other work on the same single-threaded io_context goes on, and the requests
// themselves overlap.
TEST(HttpClient, AsyncSendLeavesTheIoThreadFree) {
  FakeUltoGateway gw;
  ScriptedReply slow = ScriptedReply::json(R"({"n":1})");
  slow.delay_before_head = 500ms;
  gw.set_default("/slow", slow);
  const auto client = make_client();

  boost::asio::io_context ioc;
  int finished = 0;
  bool timer_fired_while_busy = false;
  // The lambdas capture locals by reference, which holds because ioc.run() below returns after the
  // spawned coroutines have finished. A plain int is enough for the counter, as they run on the
  // thread that calls run().
  for (int i = 0; i < 4; ++i) {
    boost::asio::co_spawn(
        ioc,
        [&]() -> quarn_core::Async<void> {
          const auto r = co_await client.send(get(gw, "/slow"));
          EXPECT_TRUE(r.ok()) << r.error_text;
          EXPECT_EQ(r.body, R"({"n":1})");
          ++finished;
        },
        boost::asio::detached);
  }
  boost::asio::co_spawn(
      ioc,
      [&]() -> quarn_core::Async<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 50ms);
        co_await t.async_wait(boost::asio::use_awaitable);
        // At 50 ms none of the replies, held back for 500 ms, can have arrived. Had a send blocked
        // the thread, the timer would be handled late, with finished above zero.
        timer_fired_while_busy = finished == 0;
      },
      boost::asio::detached);
  ioc.run();
  EXPECT_EQ(finished, 4);
  EXPECT_TRUE(timer_fired_while_busy);
  EXPECT_EQ(gw.max_in_flight(), 4u);
}

// A reply delayed far beyond the client's time-out: stopping the fake must
// drop the connection at once, so the client sees a closed connection rather
// than running into its time-out.
TEST(HttpClient, StoppingTheFakeDropsADelayedReplyAtOnce) {
  FakeUltoGateway gw;
  ScriptedReply never;
  never.delay_before_head = 120s;
  gw.set_default("/never", never);
  const auto client = make_client(60s);

  boost::asio::io_context ioc;
  std::optional<http::Response> got;
  boost::asio::co_spawn(
      ioc, [&]() -> quarn_core::Async<void> { got = co_await client.send(get(gw, "/never")); },
      boost::asio::detached);
  boost::asio::co_spawn(
      ioc,
      [&]() -> quarn_core::Async<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
        // Wait until the request has reached the fake: stopping earlier would test a refused
        // connection instead of a dropped one. The pause is a timer wait, so the sending coroutine
        // can run on the same thread.
        while (gw.request_count() == 0) {
          t.expires_after(10ms);
          co_await t.async_wait(boost::asio::use_awaitable);
        }
        gw.stop();
      },
      boost::asio::detached);
  ioc.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->failure, http::Failure::transport) << got->error_text;
  EXPECT_FALSE(got->head_arrived);
}

}  // namespace

namespace {

http::Client client_with(http::ClientOptions o) {
  auto c = http::Client::create(std::move(o));
  EXPECT_TRUE(c.has_value());
  return *c;
}

TEST(HttpClientStreamed, PiecesHeadStopAndIdleTime) {
  FakeUltoGateway gw;
  // Queued replies are served in order, one for each of the four sends below, so adding or
  // removing a send shifts the rest.
  gw.enqueue("/s", ScriptedReply::chunked(200, {{"Content-Type", "text/plain"}}, {"ab", "cd"}, 20ms));
  gw.enqueue("/s", ScriptedReply::json("{}", 500));
  ScriptedReply stall = ScriptedReply::chunked(200, {}, {"x"});
  stall.chunks.push_back({3s, "y"});
  gw.enqueue("/s", stall);
  gw.enqueue("/s", stall);
  const auto client = client_with({});

  std::string body;
  long head_status = 0;
  http::StreamHandlers h;
  h.on_head = [&](const http::Response& head) {
    head_status = head.status;
    return true;
  };
  h.on_body = [&](std::string_view p) {
    body += p;
    return true;
  };
  auto r = client.send_streaming(get(gw, "/s"), h);
  EXPECT_TRUE(r.ok()) << r.error_text;
  EXPECT_EQ(body, "abcd");
  EXPECT_EQ(head_status, 200);
  EXPECT_TRUE(r.body.empty());

  // An error status goes to the handlers too, and the head handler can refuse the body.
  body.clear();
  h.on_head = [&](const http::Response& head) { return head.status != 500; };
  r = client.send_streaming(get(gw, "/s"), h);
  EXPECT_EQ(r.failure, http::Failure::stopped);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body, "");

  // Without a head handler the body is let through. The 300 ms idle limit runs out in the 3 s gap
  // between the pieces, so x alone is delivered.
  h.on_head = nullptr;
  h.idle_timeout = 300ms;
  r = client.send_streaming(get(gw, "/s"), h);
  EXPECT_EQ(r.failure, http::Failure::timed_out);
  EXPECT_EQ(body, "x");

  // Zero must not act as an instant time-out, because the result expected here is stopped.
  h.idle_timeout = 0ms;
  // Atomic because the stopper thread writes it while the send reads it through should_stop.
  std::atomic<bool> stop{false};
  h.should_stop = [&] { return stop.load(); };
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  r = client.send_streaming(get(gw, "/s"), h);
  stopper.join();
  EXPECT_EQ(r.failure, http::Failure::stopped);
  // The bound lies below the 3 s gap, so the stop has to be noticed while no data arrives, not
  // when the next piece comes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(HttpClientProxy, PolicyAndVariables) {
  FakeUltoGateway target;
  FakeUltoGateway proxy;
  target.set_default("/p", ScriptedReply::json("{}"));
  const std::string via = "http://127.0.0.1:" + std::to_string(proxy.port());
  // 0.0.0.0 reaches this machine but is not a loopback name.
  const std::string zero = "http://0.0.0.0:" + std::to_string(target.port()) + "/p";
  struct Row {
    const char* name;
    http::ProxyPolicy policy;
    std::map<std::string, std::string> vars;
    std::string url;
    bool through_proxy;
  };
  const Row rows[] = {
      {"direct ignores the variables", http::ProxyPolicy::direct, {{"http_proxy", via}}, zero, false},
      {"http_proxy", http::ProxyPolicy::environment, {{"http_proxy", via}}, zero, true},
      {"HTTP_PROXY", http::ProxyPolicy::environment, {{"HTTP_PROXY", via}}, zero, true},
      {"an empty lower-case value leaves the upper-case one", http::ProxyPolicy::environment,
       {{"http_proxy", ""}, {"HTTP_PROXY", via}}, zero, true},
      {"loopback is direct", http::ProxyPolicy::environment, {{"http_proxy", via}},
       target.base_url() + "/p", false},
      {"no_proxy", http::ProxyPolicy::environment, {{"http_proxy", via}, {"no_proxy", "0.0.0.0"}},
       zero, false},
      {"ALL_PROXY is not read", http::ProxyPolicy::environment, {{"ALL_PROXY", via}}, zero, false},
  };
  for (const Row& row : rows) {
    http::ClientOptions o;
    o.proxy = row.policy;
    // The variables come from the row, so the proxy settings of the machine running the test do
    // not decide the result.
    o.environment = quarn_platform::Environment::of(row.vars);
    // The fake's count adds up over the rows, so a row is judged by the difference.
    const std::size_t before = proxy.request_count();
    http::Request req;
    req.url = row.url;
    (void)client_with(o).send_blocking(req);
    EXPECT_EQ(proxy.request_count() - before, row.through_proxy ? 1u : 0u) << row.name;
    // A plain HTTP proxy gets the whole URL as its request target, where the origin server would
    // see just the path.
    if (row.through_proxy) EXPECT_EQ(proxy.requests().back().target, row.url) << row.name;
  }
}

}  // namespace
