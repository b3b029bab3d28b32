// The graceful stop of serving: what happens to each kind of open exchange
// when the stop arrives, that serving returns within the drain limit, and
// that the flush of the open equipment-state segments runs every time.

#include "server/support/router_harness.hpp"
#include "server/support/serve_harness.hpp"

#include "server/routes/app_router.hpp"
#include "server/http/body_stream.hpp"
#include "server/http/websocket.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using quarn_core::Async;
using halvane::http::Request;
using halvane::http::Response;
using tcp = asio::ip::tcp;

// Both tests that set this limit rely on its place between the handler times: the 1000 ms and 600
// ms handlers finish inside it, the 30 s one cannot.
constexpr auto kDrainLimit = 1500ms;

// Waits on a timer bound to the awaiting coroutine's own executor, so the loop thread stays free
// for other connections. A blocking thread sleep here would stall every exchange on that loop and
// distort the measured drain times.
Async<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A reply stream that never ends by itself.
class Ticks final : public halvane::http::BodyStream {
 public:
  // Never yields an empty optional, so the stream has no end of its own. The pause comes before
  // each chunk, which means the first tick arrives about 50 ms after the reply starts.
  Async<std::optional<std::string>> next() override {
    co_await sleep_for(50ms);
    co_return std::string("data: tick\n\n");
  }
};

// /slow takes a second, /stuck far longer than the drain allows, /stream and
// /ws never end by themselves, /quick answers at once.
halvane::http::Service exchanges() {
  return [](Request& req) -> Async<Response> {
    const std::string_view path = req.path();
    if (path == "/slow") {
      co_await sleep_for(1000ms);
      co_return Response::text(200, "slow done");
    }
    if (path == "/stuck") {
      co_await sleep_for(30s);
      co_return Response::text(200, "too late");
    }
    if (path == "/stream") {
      auto r = Response::stream(200, std::make_shared<Ticks>());
      r.headers().add("Content-Type", "text/event-stream");
      co_return r;
    }
    if (path == "/ws") {
      // Messages are read and dropped. The handler returns only when a read fails or yields an
      // empty optional, so it never starts a close itself and the close code seen by the client
      // has to come from the serving side.
      co_return halvane::http::accept_websocket([](halvane::http::WebSocket ws) -> Async<void> {
        for (;;) {
          auto m = co_await ws.read();
          if (!m || !*m) co_return;
        }
      });
    }
    co_return Response::text(200, "ok");
  };
}

// Uses the blocking connect, so the local io_context never has to run. The socket closes on
// return, and a refused connection is reported through the error code instead of an exception.
bool can_connect(std::uint16_t port) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

struct Scenario {
  std::string name;
  // Runs the client side; calls `stop` at the moment the scenario needs.
  std::function<void(std::uint16_t port, const std::function<void()>& stop)> client;
  // serve must return within this time of the stop, and not before `at_least`.
  std::chrono::milliseconds within;
  // The default of 0 ms makes the lower bound hold trivially; only scenarios where serving must
  // wait for something set it.
  std::chrono::milliseconds at_least = 0ms;
};

// Each table row gets a fresh server and data directory. The client function runs on the test
// thread, triggers the stop itself and checks what its connection sees; the loop then checks how
// long serving took to return and that the flush ran.
TEST(GracefulStop, EveryOpenExchangeEndsWithinTheDrainLimit) {
  const Scenario scenarios[] = {
      {"a request in progress completes and is delivered; no new connection meanwhile",
       [](std::uint16_t port, const std::function<void()>& stop) {
         halvane_test::TestClient client(port);
         auto reply =
             std::async(std::launch::async, [&] { return client.request("GET", "/slow"); });
         // Gives the request time to reach its handler before the stop. The 1000 ms handler then
         // has about 800 ms left, which is why serving must take at least 500 ms to return yet
         // stay within the 1500 ms limit.
         std::this_thread::sleep_for(200ms);
         stop();
         // About 400 ms into the 1000 ms request, so the connection attempt below falls while the
         // drain is still waiting for that reply.
         std::this_thread::sleep_for(200ms);
         EXPECT_FALSE(can_connect(port)) << "a connection was accepted during the drain";
         const auto r = reply.get();
         EXPECT_EQ(r.status, 200u);
         EXPECT_EQ(r.body, "slow done");
         EXPECT_TRUE(r.closes()) << "the reply should close the connection";
       },
       kDrainLimit, 500ms},
      {"a WebSocket that never closes gets close 1001",
       [](std::uint16_t port, const std::function<void()>& stop) {
         asio::io_context ioc;
         websocket::stream<tcp::socket> ws(ioc);
         ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
         ws.handshake("127.0.0.1", "/ws");
         // The handshake has completed by now, so the stop meets an open WebSocket and not a
         // pending upgrade.
         stop();
         boost::beast::flat_buffer buffer;
         boost::system::error_code ec;
         // Beast reports a received close frame as the error `closed` and keeps the peer's code in
         // reason(). A connection dropped without a close frame would give a different error.
         ws.read(buffer, ec);
         EXPECT_EQ(ec, websocket::error::closed) << ec.message();
         EXPECT_EQ(ws.reason().code, websocket::close_code::going_away);
       },
       700ms},
      {"an endless streamed reply ends with its last chunk",
       [](std::uint16_t port, const std::function<void()>& stop) {
         halvane_test::TestClient client(port);
         auto reply =
             std::async(std::launch::async, [&] { return client.request("GET", "/stream"); });
         // Leaves room for several 50 ms ticks, so the body holds at least one chunk when the stop
         // arrives.
         std::this_thread::sleep_for(300ms);
         stop();
         const auto r = reply.get();  // throws when the body was cut instead of ended
         EXPECT_EQ(r.status, 200u);
         EXPECT_NE(r.body.find("data: tick\n\n"), std::string::npos);
       },
       700ms},
      {"a request that outlasts the drain limit is cut",
       [](std::uint16_t port, const std::function<void()>& stop) {
         halvane_test::TestClient client(port);
         auto reply =
             std::async(std::launch::async, [&] { return client.request("GET", "/stuck"); });
         std::this_thread::sleep_for(200ms);
         stop();
         // The future rethrows here what the request threw on its own thread. Serving must return
         // between 1400 ms and 2500 ms after the stop: not before the limit has practically run
         // out, and not long after it.
         EXPECT_THROW(reply.get(), std::runtime_error) << "the stuck request got a reply";
       },
       kDrainLimit + 1000ms, kDrainLimit - 100ms},
      {"an idle keep-alive connection is closed at once",
       [](std::uint16_t port, const std::function<void()>& stop) {
         halvane_test::TestClient client(port);
         // A completed exchange first makes this a kept-alive connection waiting for its next
         // request.
         EXPECT_EQ(client.request("GET", "/quick").body, "ok");
         stop();
         const auto before = std::chrono::steady_clock::now();
         // No request is outstanding, so this read can only end when the server closes the
         // connection. The 700 ms bound shows that the close does not wait for the 1500 ms drain
         // limit.
         EXPECT_THROW(client.read_reply(), std::runtime_error);
         EXPECT_LT(std::chrono::steady_clock::now() - before, 700ms);
       },
       700ms},
  };

  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    halvane_test::TempDir tmp;
    // Shared with the setup, so the flush count can still be read here after serving has returned.
    auto oee = std::make_shared<halvane_test::FakeOee>();
    halvane::runtime::ServeSetup setup;
    setup.app.service = [](const std::shared_ptr<const halvane::AppState>&) { return exchanges(); };
    halvane_test::serve_fake_oee(setup, oee);
    setup.drain.limit = kDrainLimit;
    halvane_test::ServeRun run(tmp.data_dir(), std::move(setup));
    const std::uint16_t port = run.port();
    ASSERT_NE(port, 0);

    s.client(port, [&] { run.stop(); });
    // The 6.5 s wait only catches a hang; the real bounds are checked below against the time
    // measured from the stop.
    const auto result = run.wait(kDrainLimit + 5s);
    ASSERT_TRUE(result) << "serve did not return";
    EXPECT_TRUE(result->has_value());
    EXPECT_LE(run.stop_to_return(), s.within);
    EXPECT_GE(run.stop_to_return(), s.at_least);
    // Exactly one flush is expected in every scenario, including the one where a request is cut.
    EXPECT_EQ(oee->flushes, 1);
  }
}

TEST(GracefulStop, ConnectionsOnEveryLoopAreDrained) {
  // Two busy and one idle connection per loop; connections go to the loops in
  // turn. Each reply names the thread that served it.
  constexpr std::size_t kBusy = 2 * halvane_test::ServeRun::kLoops;
  constexpr std::size_t kIdle = halvane_test::ServeRun::kLoops;
  // Incremented from several loop threads, hence atomic; the handlers share ownership of it with
  // the test.
  auto started = std::make_shared<std::atomic<std::size_t>>(0);
  halvane_test::TempDir tmp;
  auto oee = std::make_shared<halvane_test::FakeOee>();
  halvane::runtime::ServeSetup setup;
  setup.app.service =
      [started](const std::shared_ptr<const halvane::AppState>&) -> halvane::http::Service {
    return [started](Request& req) -> Async<Response> {
      // Taken before the first suspension, and used only to tell the loop threads apart.
      const auto thread = std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
      if (req.path() == "/slow") {
        ++*started;
        co_await sleep_for(600ms);
      }
      co_return Response::text(200, thread);
    };
  };
  halvane_test::serve_fake_oee(setup, oee);
  setup.drain.limit = kDrainLimit;
  halvane_test::ServeRun run(tmp.data_dir(), std::move(setup));
  const std::uint16_t port = run.port();
  ASSERT_NE(port, 0);

  std::vector<std::unique_ptr<halvane_test::TestClient>> busy;
  std::vector<std::future<halvane_test::HttpReply>> replies;
  for (std::size_t i = 0; i < kBusy; ++i) {
    busy.push_back(std::make_unique<halvane_test::TestClient>(port));
    // Captures the client's raw pointer, which stays valid when the vector grows. A reference to
    // the vector element would dangle after a reallocation.
    replies.push_back(std::async(std::launch::async,
                                 [c = busy.back().get()] { return c->request("GET", "/slow"); }));
  }
  std::vector<std::unique_ptr<halvane_test::TestClient>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<halvane_test::TestClient>(port));
    EXPECT_EQ(idle.back()->request("GET", "/quick").status, 200u);
  }
  // Waits up to 5 s (500 times 10 ms) for the busy requests to enter their handlers, so that the
  // stop finds them in progress and not still unread.
  for (int i = 0; i < 500 && *started < kBusy; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(*started, kBusy) << "not every slow request reached its handler";
  run.stop();

  for (auto& c : idle) EXPECT_THROW(c->read_reply(), std::runtime_error) << "an idle one stayed";
  std::set<std::string> threads;
  for (auto& f : replies) {
    const auto r = f.get();
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.closes()) << "the reply should close the connection";
    threads.insert(r.body);
  }
  // The set merges replies from the same thread, so its size equals the loop count only if every
  // loop served at least one slow request.
  EXPECT_EQ(threads.size(), halvane_test::ServeRun::kLoops) << "connections were not spread";
  // The closing server reads on until each client hangs up.
  busy.clear();
  idle.clear();
  const auto result = run.wait(kDrainLimit + 5s);
  ASSERT_TRUE(result) << "serve did not return";
  EXPECT_TRUE(result->has_value());
  EXPECT_LE(run.stop_to_return(), kDrainLimit);
  EXPECT_EQ(oee->flushes, 1);
}

// Loops that run until they are aborted, noting that they were.
struct LoopProbe {
  // Stays at -1 until the collection loop has run, which keeps "never started" distinct from "no
  // receiver".
  std::atomic<int> receivers_seen{-1};
  std::atomic<bool> collect_ended{false};
  std::atomic<bool> backup_ended{false};
};

// The flag is set by a destructor, so it is raised whether the abort throws out of the wait or
// destroys the suspended coroutine. The referenced flag must outlive the coroutine.
Async<void> wait_until_aborted(std::atomic<bool>& ended) {
  struct Mark {
    std::atomic<bool>& ended;
    ~Mark() { ended = true; }
  } mark{ended};
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(GracefulStop, BackgroundLoopsRunUntilTheStopAndAreAbortedThen) {
  halvane_test::TempDir tmp;
  auto probe = std::make_shared<LoopProbe>();
  halvane::runtime::ServeSetup setup;
  setup.app.service = [](const std::shared_ptr<const halvane::AppState>&) { return exchanges(); };
  // The receiver is unnamed but taken by value, so the coroutine frame holds it for as long as the
  // loop runs, and the count read inside includes it.
  setup.loops.collect = [probe](std::shared_ptr<halvane::runtime::CollectRuntime> rt,
                                quarn_core::WakeReceiver) -> Async<void> {
    probe->receivers_seen = static_cast<int>(rt->wake.receiver_count());
    co_await wait_until_aborted(probe->collect_ended);
  };
  setup.loops.backup = [probe](std::shared_ptr<const halvane::AppState>) -> Async<void> {
    co_await wait_until_aborted(probe->backup_ended);
  };
  halvane_test::ServeRun run(tmp.data_dir(), std::move(setup));
  ASSERT_NE(run.port(), 0);
  // Lets both loops start, and shows that they are still running before the stop.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(probe->collect_ended);
  EXPECT_FALSE(probe->backup_ended);
  EXPECT_EQ(probe->receivers_seen, 1) << "the collection loop should hold the one receiver";

  run.stop();
  ASSERT_TRUE(run.wait(5s));
  // Polls for up to 1 s more, so a loop that ends shortly after serving has returned still counts
  // as aborted.
  for (int i = 0; i < 100 && !(probe->collect_ended && probe->backup_ended); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(probe->collect_ended);
  EXPECT_TRUE(probe->backup_ended);
}

// Swaps the health handler for one that reports which state object it received and every peer
// address header it sees, then sends a request carrying a peer header of its own.
TEST(PeerAddress, HandlersBehindServingSeeTheRealPeer) {
  halvane_test::TempDir tmp;
  halvane::runtime::ServeSetup setup;
  setup.app.service = [](std::shared_ptr<const halvane::AppState> state) {
    auto routes = halvane::routes::routes_from(halvane::routes::route_table());
    // The address is taken before `state` is moved into app_service below, and serves only for the
    // identity comparison.
    halvane_test::route_named(routes, "halvane::api::health").handler =
        [expected = state.get()](const halvane::AppState& s, Request& req) -> Async<Response> {
      std::string out = &s == expected ? "state;" : "another state;";
      // Lists every value of the header, so a client value kept beside the real one would show up
      // as an extra entry.
      for (const auto v : req.headers().all("x-quarn-peer-ip")) out += std::string(v) + ";";
      co_return Response::text(200, out);
    };
    return halvane::routes::app_service(
        std::move(state), {.api = std::move(routes), .mcp = std::nullopt, .assets = nullptr});
  };
  halvane_test::ServeRun run(tmp.data_dir(), std::move(setup));
  ASSERT_NE(run.port(), 0);
  halvane_test::TestClient client(run.port());
  const auto r = client.request("GET", "/api/health", {{"x-quarn-peer-ip", "10.9.8.7"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "state;127.0.0.1;");
}

}  // namespace
