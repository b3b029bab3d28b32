// WebSocket routes: the upgrade checks run before the handler, a valid upgrade
// hands the connection to the session, and replies may stream.

#include "server/support/fixture_assets.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"

#include "server/routes/app_router.hpp"
#include "server/http/body_stream.hpp"
#include "server/http/error_body.hpp"
#include "server/http/websocket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using quarn_core::Async;
using halvane::http::Request;
using halvane::http::Response;
using halvane::http::WebSocket;

// Counts entries into the socket handler over the whole test run. Nothing resets it, so a test
// compares it with a value read just before its request. It is atomic so that handler and test may
// sit on different threads.
std::atomic<int> g_ws_handled{0};

// Three numbered pieces, then the end.
class Counter final : public halvane::http::BodyStream {
 public:
  Async<std::optional<std::string>> next() override {
    // n_ is tested before it is raised: three calls give 0, 1 and 2, and the fourth finds 3 and
    // ends the stream.
    if (n_ == 3) co_return std::nullopt;
    co_return "data: " + std::to_string(n_++) + "\n\n";
  }

 private:
  int n_ = 0;
};

// Builds the app from the real route table and swaps just two handlers, found by name, so the rest
// of what the table holds stays in force for the requests below.
halvane::http::Service socket_app() {
  auto routes = halvane::routes::routes_from(halvane::routes::route_table());
  halvane_test::route_named(routes, "halvane::api::screen_ws").handler =
      [](const halvane::AppState&, Request& req) -> Async<Response> {
    ++g_ws_handled;
    const std::string id(req.param("id").value_or(""));
    if (id == "missing") co_return halvane::http::error_reply(404, "找不到画面：missing");
    // The session keeps its own copy of id, since the handler's local is gone once the reply is
    // returned.
    co_return halvane::http::accept_websocket([id](WebSocket ws) -> Async<void> {
      auto msg = co_await ws.read();
      // The read's answer has two layers, and both must hold a value before the second dereference
      // reaches the text. Otherwise nothing is sent and the session goes straight to the close.
      if (msg && *msg) co_await ws.send_text(id + ":" + **msg);
      co_await ws.close();
    });
  };
  halvane_test::route_named(routes, "halvane::agent_api::chat").handler =
      [](const halvane::AppState&, Request&) -> Async<Response> {
    auto r = Response::stream(200, std::make_shared<Counter>());
    r.headers().add("Content-Type", "text/event-stream");
    co_return r;
  };
  return halvane::routes::app_service(halvane_test::routing_state(),
                                   {.api = std::move(routes),
                                    .mcp = std::nullopt,
                                    .assets = &halvane_test::fixture_console_assets});
}

TEST(WebSocketRoute, UpgradeChecksRunBeforeTheHandler) {
  halvane_test::TestServer server(socket_app());
  halvane_test::TestClient client(server.port());
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // A list in Connection and capitals in Upgrade are valid forms, so the checks must compare
  // tokens without regard to case. The last request of this test shows that this set gets through.
  const Headers good = {{"Connection", "keep-alive, Upgrade"},
                        {"Upgrade", "WebSocket"},
                        {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  const auto without = [&](std::string_view name) {
    Headers h;
    for (const auto& f : good) {
      if (f.first != name) h.push_back(f);
    }
    return h;
  };
  const auto with = [&](std::string_view name, std::string value) {
    Headers h = without(name);
    h.emplace_back(std::string(name), std::move(value));
    return h;
  };
  struct Case {
    std::string what;
    std::string method;
    Headers headers;
    unsigned status;
  };
  // Apart from the plain GET, each case departs from the good request in one thing, so the status
  // can be laid to that thing. A version other than 13, or none, gives 426; the rest give 400.
  const Case cases[] = {
      {"plain GET", "GET", {}, 400},
      {"no Connection upgrade", "GET", with("Connection", "keep-alive"), 400},
      {"no Upgrade", "GET", without("Upgrade"), 400},
      {"other Upgrade", "GET", with("Upgrade", "h2c"), 400},
      {"version 8", "GET", with("Sec-WebSocket-Version", "8"), 426},
      {"no version", "GET", without("Sec-WebSocket-Version"), 426},
      {"no key", "GET", without("Sec-WebSocket-Key"), 400},
      {"HEAD", "HEAD", good, 400},
  };
  for (const Case& c : cases) {
    const int before = g_ws_handled;
    const auto r = client.request(c.method, "/api/ws/screens/s1", c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(g_ws_handled, before) << c.what << ": the handler ran";
    if (c.status == 426) {
      EXPECT_EQ(r.header("Sec-WebSocket-Version"), "13");
    }
  }
  {
    const int before = g_ws_handled;
    // Written by hand to send HTTP/1.0 with the complete set of good headers, which leaves the
    // protocol version as the cause of the 400.
    std::string raw = "GET /api/ws/screens/s1 HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    for (const auto& [n, v] : good) raw += n + ": " + v + "\r\n";
    halvane_test::TestClient old(server.port());
    EXPECT_EQ(old.send_raw(raw + "\r\n").status, 400u) << "HTTP/1.0";
    EXPECT_EQ(g_ws_handled, before);
  }
  // A valid upgrade reaches the handler, which may still refuse without switching.
  const auto r = client.request("GET", "/api/ws/screens/missing", good);
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "{\"error\":\"找不到画面：missing\"}");
}

TEST(WebSocketRoute, SessionOwnsTheUpgradedConnection) {
  halvane_test::TestServer server(socket_app());
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
  websocket::response_type res;
  // The %20 in the path reaches the handler as a space: the answer below starts with "s 1".
  ws.handshake(res, "127.0.0.1:" + std::to_string(server.port()), "/api/ws/screens/s%201");
  EXPECT_EQ(res.result_int(), 101u);
  ws.write(asio::buffer(std::string("hello")));
  boost::beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "s 1:hello");
  // The server closes after its one answer.
  boost::system::error_code ec;
  buffer.clear();
  // Reading with an error code lets the close be compared as a value; the overload without one
  // would throw.
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
}

TEST(StreamedReply, ChunksArriveInOrderAndTheConnectionStaysUsable) {
  halvane_test::TestServer server(socket_app());
  halvane_test::TestClient client(server.port());
  auto r = client.request("POST", "/api/agent/chat", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  // Sent through the same client: were the end of the chunked body misread, this reply could not
  // be told from what was left of it.
  r = client.request("GET", "/api/health");
  EXPECT_EQ(r.status, 200u);
}

}  // namespace
