// The screen WebSocket through the real router: the upgrade checks and the
// cross-site check come before the screen is looked at, a screen that cannot
// be loaded is answered without switching protocols, and an accepted socket
// gets the screen's current snapshot first and pongs for its pings.

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "server/support/screen_api_fixture.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/screen_snapshot.hpp"
#include "server/runtime/screen_ws_session.hpp"

namespace {

using halvane_test::ScreenApi;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kUpgrade = {{"Connection", "Upgrade"},
                          {"Upgrade", "websocket"},
                          {"Sec-WebSocket-Version", "13"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};

Headers with(Headers h, std::string name, std::string value) {
  h.emplace_back(std::move(name), std::move(value));
  return h;
}

TEST(ScreenSocket, RefusedBeforeTheUpgrade) {
  ScreenApi api;
  api.write_screen("s1", ScreenApi::screen_json("s1"));
  api.write_screen("broken", "[1,");
  api.start();
  const std::string here = "http://127.0.0.1:" + std::to_string(api.port());
  struct Case {
    std::string what;
    std::string id;
    Headers headers;
    unsigned status;
    std::string body_start;  // "" where the body is the server's own text
  };
  const Case cases[] = {
      {"plain GET on a missing screen", "missing", {}, 400, ""},
      {"plain GET on a screen", "s1", {}, 400, ""},
      {"foreign Origin", "s1", with(kUpgrade, "Origin", "http://evil.example"), 403,
       "{\"error\":\"跨站请求被拒绝："},
      {"missing screen", "missing", kUpgrade, 404, "{\"error\":\"找不到画面：missing\"}"},
      {"padded missing id", "%20missing", with(kUpgrade, "Origin", here), 404,
       "{\"error\":\"找不到画面： missing\"}"},
      {"broken screen", "broken", kUpgrade, 500, "{\"error\":\"解析画面 JSON 失败："},
  };
  for (const Case& c : cases) {
    const auto r = api.get("/api/ws/screens/" + c.id, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_FALSE(r.header("Sec-WebSocket-Accept")) << c.what;
    if (c.body_start.empty()) {
      EXPECT_FALSE(r.body.starts_with("{")) << c.what << ": " << r.body;
    } else {
      EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.what << ": " << r.body;
    }
  }
}

struct Opened {
  unsigned status = 0;
  bool accept_key = false;
  bool subprotocol = false;
  std::string first;
  bool first_is_text = false;
  std::string pong;
  boost::system::error_code close_error;
};

// Opens the socket asking for a subprotocol, reads the first message, sends a
// text and a binary frame, pings and closes.
Opened open_and_ping(std::uint16_t port, const std::string& path) {
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(boost::beast::http::field::sec_websocket_protocol, "chat");
  }));
  Opened out;
  websocket::response_type res;
  ws.handshake(res, "127.0.0.1:" + std::to_string(port), path);
  out.status = res.result_int();
  out.accept_key = res.count(boost::beast::http::field::sec_websocket_accept) == 1;
  out.subprotocol = res.count(boost::beast::http::field::sec_websocket_protocol) != 0;
  boost::beast::flat_buffer buffer;
  ws.read(buffer);
  out.first = boost::beast::buffers_to_string(buffer.data());
  out.first_is_text = ws.got_text();
  ws.text(true);
  ws.write(asio::buffer(std::string("hello")));
  ws.binary(true);
  ws.write(asio::buffer(std::string("\x01\x02", 2)));
  // Once the pong is in, close; the outstanding read then ends with the close.
  ws.control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    out.pong = std::string(payload);
    asio::post(ioc, [&] {
      ws.async_close(websocket::close_code::normal,
                     [&](boost::system::error_code ec) { out.close_error = ec; });
    });
  });
  ws.ping("p-1");
  // Reads on, past any snapshot a pass publishes, until the close.
  std::function<void()> read_on = [&] {
    buffer.clear();
    ws.async_read(buffer, [&](boost::system::error_code ec, std::size_t) {
      if (!ec) read_on();
    });
  };
  read_on();
  ioc.run_for(std::chrono::seconds(5));
  return out;
}

TEST(ScreenSocket, FirstMessageIsTheSnapshotAndPingsArePonged) {
  struct Case {
    std::string what;
    bool stored;  // whether the realtime store holds a snapshot of the screen
  };
  const Case cases[] = {{"stored snapshot", true}, {"never collected", false}};
  for (const Case& c : cases) {
    ScreenApi api;
    api.write_screen("s1", ScreenApi::screen_json("s1"), c.stored);
    api.start();
    const Opened o = open_and_ping(api.port(), "/api/ws/screens/%20s1");
    EXPECT_EQ(o.status, 101u) << c.what;
    EXPECT_TRUE(o.accept_key) << c.what;
    EXPECT_FALSE(o.subprotocol) << c.what;
    // A screen never collected gets the snapshot of a pass over it, which the
    // store keeps.
    const auto stored = api.state->runtime->realtime.lock()->latest_snapshot("s1");
    ASSERT_TRUE(stored) << c.what;
    std::string stored_text;
    quarn_collect::realtime::append_live(stored_text, *stored);
    EXPECT_EQ(o.first, stored_text) << c.what;
    if (c.stored) {
      EXPECT_EQ(o.first, halvane_test::sample_live_text("s1"));
    }
    EXPECT_TRUE(o.first_is_text) << c.what;
    EXPECT_EQ(o.pong, "p-1") << c.what << ": the frames before the ping ended the session";
    EXPECT_FALSE(o.close_error) << c.what << ": " << o.close_error.message();
  }
}

}  // namespace
