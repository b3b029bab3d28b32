// Deadlines and caps of a connection, on a real listener with short test
// deadlines: each stalled or oversized exchange ends as listed while a
// health request on another connection is answered meanwhile.

#include "server/support/raw_conn.hpp"
#include "server/support/router_harness.hpp"

#include "server/http/body_stream.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/sealed_body.hpp"
#include "server/http/websocket.hpp"
#include "server/logging/init.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quarn_core::Async;
using halvane::http::Request;
using halvane::http::Response;

// These three must stay well below the 1500 ms bound of the rows further down. The WebSocket test
// adds the first two to choose its sleep, so raising either also lengthens that test.
constexpr auto kHeaderTimeout = 300ms;
constexpr auto kIdleTimeout = 400ms;
constexpr auto kBodyTimeout = 300ms;

// 33,554,432 bytes. BigStream divides this by its piece size, so it has to remain a multiple of 64
// KiB for the stream to be as long as the other two replies.
constexpr std::size_t kBigReply = 32 * 1024 * 1024;  // far past the socket buffers

// 512 pieces of 64 KiB.
class BigStream : public halvane::http::BodyStream {
 public:
  // An empty optional marks the end of the stream. The count is tested before it is lowered, so it
  // cannot wrap below zero, and calls after the 512th piece keep reporting the end.
  Async<std::optional<std::string>> next() override {
    if (left_ == 0) co_return std::nullopt;
    --left_;
    co_return std::string(64 * 1024, 's');
  }

 private:
  std::size_t left_ = kBigReply / (64 * 1024);
};

// 32 MiB viewed from memory and held in a sealed file.
struct BigFiled {
  // Must be declared before `file`: members are initialised in declaration order, and the sealed
  // file is made from this text.
  std::string text = std::string(kBigReply, 'f');
  std::unique_ptr<const halvane::http::SealedBody> file = halvane::http::SealedBody::of(text);
};

// /api/health answers at once, /echo answers its body, /ws echoes messages,
// /big, /big-stream and /big-file answer 32 MiB at once, in pieces or from a file.
halvane::http::Service service() {
  // Paths are compared one after the other and whatever matches none of them falls through to the
  // final "ok". That is how /api/health is answered, without a branch of its own.
  return [](Request& req) -> Async<Response> {
    if (req.path() == "/big") co_return Response::text(200, std::string(kBigReply, 'b'));
    if (req.path() == "/big-file") {
      auto big = std::make_shared<const BigFiled>();
      // A view into `big->text`, not a copy, so the text has to outlive the sending of the reply.
      // The shared pointer handed to the response below keeps it alive.
      const std::span bytes(reinterpret_cast<const unsigned char*>(big->text.data()),
                            big->text.size());
      // Fetched before the return statement because `big` is moved there. Argument evaluation
      // order is unspecified, so calling `big->file.get()` in the same argument list could read a
      // pointer that has already been emptied.
      const auto* file = big->file.get();
      co_return Response::view(200, bytes, "text/plain", std::move(big), file);
    }
    if (req.path() == "/big-stream") {
      co_return Response::stream(200, std::make_shared<BigStream>());
    }
    if (req.path() == "/echo") {
      // A failed read carries its own answer, which is returned as it stands. The handler
      // therefore picks no status for a stalled or oversized body itself.
      auto body = co_await req.body().read_all();
      if (!body) co_return body.error().response();
      co_return Response::text(200, std::move(*body));
    }
    if (req.path() == "/ws") {
      // The lambda captures nothing and takes the socket by value, so the coroutine frame holds
      // all it needs after the request handler has returned.
      co_return halvane::http::accept_websocket([](halvane::http::WebSocket ws) -> Async<void> {
        for (;;) {
          auto m = co_await ws.read();
          // There are two layers to check: the result may have failed, or it may hold an empty
          // optional. Either one ends the echo loop, and the double dereference below depends on
          // both tests.
          if (!m || !*m) co_return;
          if (!co_await ws.send_text(std::move(**m))) co_return;
        }
      });
    }
    co_return Response::text(200, "ok");
  };
}

// Options shared by the tests here, which adjust single fields on their copy. The write deadline
// and both caps are left at their defaults, so a test about one of those has to set it.
halvane::http::ConnectionOptions short_deadlines() {
  halvane::http::ConnectionOptions o;
  // The trailer row sends 5000 bytes of field value to get past this. Raising the limit above that
  // would change what the row tests.
  o.header_limit = 4096;
  o.header_timeout = kHeaderTimeout;
  o.idle_timeout = kIdleTimeout;
  o.body_timeout = kBodyTimeout;
  o.linger = 200ms;
  return o;
}

constexpr std::string_view kHost = "Host: 127.0.0.1\r\n";

// Each row gets a new connection on one shared server. A row passes when the server closes within
// the bound and the bytes received begin with the expected status.
TEST(ConnectionDeadlines, EachStalledExchangeEndsWhileHealthAnswers) {
  halvane_test::TestServer server(service(), short_deadlines());
  // Stops short of the blank line that ends a header, so that each row can append its own framing
  // field first.
  const std::string echo_head = "POST /echo HTTP/1.1\r\n" + std::string(kHost);
  struct Row {
    std::string what;
    std::string first;  // sent at once
    // Then one byte of this every `drip`, for as long as the row lasts.
    std::string drip;
    // Silence from the start is expected to end without a reply, while half a request line earns a
    // 408. The idle keep-alive row expects 200, the status of the reply sent before the connection
    // went quiet.
    unsigned status;  // 0: closed without a reply
    std::chrono::milliseconds within;
  };
  // The dripping row has 100 bytes, enough for about 10 s at one byte per 100 ms pass. If every
  // byte restarted the 300 ms header deadline, the connection would still be open at 1500 ms and
  // the row would fail.
  const Row rows[] = {
      {"half a request line", "GET /api/he", "", 408, 1500ms},
      {"a header byte every 100 ms", "GET /api/health HTTP/1.1\r\n", std::string(100, 'X'), 408,
       1500ms},
      {"a connection that never sends", "", "", 0, 1500ms},
      {"an idle keep-alive connection",
       "GET /api/health HTTP/1.1\r\n" + std::string(kHost) + "\r\n", "", 200, 1500ms},
      {"a trailer past the header limit",
       echo_head +
           "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-Long: " + std::string(5000, 'a'),
       "", 431, 1500ms},
      {"a body that stalls", echo_head + "Content-Length: 100\r\n\r\npart", "", 408, 1500ms},
      {"a chunked body that stalls", echo_head + "Transfer-Encoding: chunked\r\n\r\n4\r\npart", "",
       408, 1500ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    halvane_test::RawConn conn(server.port());
    // Taken before the first send, so the bound also covers the health request made in the first
    // pass.
    const auto start = std::chrono::steady_clock::now();
    conn.send(row.first);
    std::string got;
    bool open = true;
    bool health_checked = false;
    for (std::size_t i = 0; open; ++i) {
      // Done in the first pass, right after the opening bytes are sent, so that the health request
      // overlaps the stalled exchange.
      if (!health_checked) {
        halvane_test::TestClient other(server.port());
        EXPECT_EQ(other.request("GET", "/api/health").status, 200u);
        health_checked = true;
      }
      // Once the drip is used up, or when the row has none, the passes just go on reading until
      // the server closes.
      if (i < row.drip.size()) conn.send(std::string_view(row.drip).substr(i, 1));
      open = conn.read_until({}, 100ms, got);  // reads for 100 ms
      // This is what bounds the loop. As an ASSERT it leaves the whole test, so the rows after a
      // connection that stays open are not run.
      ASSERT_LT(std::chrono::steady_clock::now() - start, row.within) << "still open: " << got;
    }
    EXPECT_EQ(halvane_test::first_status(got), row.status) << got.substr(0, 200);
    EXPECT_TRUE(health_checked);
  }
}

// A client that asks for a large reply and never reads it is cut once the
// reply has stopped moving for the write deadline; health answers meanwhile.
TEST(ConnectionDeadlines, AReplyThePeerNeverReadsIsCut) {
  // The 300 ms has to match `write_timeout` below. All three paths expect a count of 1, so the
  // count must start afresh with each new server.
  const std::string warning = "回复 300 ms 未被对端读取，已关闭连接（累计 1 个）";
  for (const char* path : {"/big", "/big-stream", "/big-file"}) {
    SCOPED_TRACE(path);
    // Created before the server and so destroyed after it, which keeps the capture in place for
    // the server's whole life. A new one per path keeps earlier warnings out of the comparison.
    halvane_test::LogCapture log(halvane::logging::logger("halvane::http"));
    auto options = short_deadlines();
    options.write_timeout = 300ms;
    // Longer than the 20 s waits below, so the idle deadline cannot be what ends the connection.
    options.idle_timeout = 30s;
    halvane_test::TestServer server(service(), options);
    halvane_test::RawConn conn(server.port());
    // Nothing reads from `conn` until the warning has been logged. That is what fills the buffers
    // and brings the reply to a halt.
    conn.send("GET " + std::string(path) + " HTTP/1.1\r\n" + std::string(kHost) + "\r\n");
    {
      halvane_test::TestClient other(server.port());
      EXPECT_EQ(other.request("GET", "/api/health").status, 200u);
    }
    // Wait for the cut to be logged (bounded, so a missing cut fails).
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (log.messages(spdlog::level::warn).empty() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.messages(spdlog::level::warn), std::vector<std::string>{warning});
    // What the kernel had taken still arrives, then the end: never the whole reply.
    const auto got = conn.read_until_close(20s);
    EXPECT_TRUE(got.closed);
    // The received bytes include the response head, so a reply delivered in full would be larger
    // than `kBigReply`.
    EXPECT_LT(got.bytes.size(), kBigReply);
    EXPECT_EQ(halvane_test::first_status(got.bytes), 200u);
  }
}

TEST(ConnectionDeadlines, WebSocketOutlivesTheHttpDeadlines) {
  halvane_test::TestServer server(service(), short_deadlines());
  namespace websocket = boost::beast::websocket;
  boost::asio::io_context ioc;
  websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  ws.handshake("127.0.0.1", "/ws");
  // 400 + 300 + 300 = 1000 ms of silence, longer than the header, idle and body deadlines. Had any
  // of them still applied after the upgrade, the echo below would fail.
  std::this_thread::sleep_for(kIdleTimeout + kHeaderTimeout + 300ms);
  ws.text(true);
  ws.write(boost::asio::buffer(std::string("still here")));
  boost::beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "still here");
}

// All four requests go out in a single send, so the fourth is already on its way when the third is
// answered. It must be dropped, not served.
TEST(ConnectionCaps, PipelinedRequestsEndAtTheCap) {
  auto options = short_deadlines();
  options.max_requests = 3;
  halvane_test::TestServer server(service(), options);
  halvane_test::RawConn conn(server.port());
  std::string four;
  for (int i = 0; i < 4; ++i) four += "GET /api/health HTTP/1.1\r\n" + std::string(kHost) + "\r\n";
  conn.send(four);
  const auto got = conn.read_until_close(2s);
  EXPECT_TRUE(got.closed);
  std::size_t replies = 0;
  // Each search starts one byte past the last hit; starting at the hit itself would find the same
  // reply forever.
  for (auto at = got.bytes.find("HTTP/1.1 200"); at != std::string::npos;
       at = got.bytes.find("HTTP/1.1 200", at + 1)) {
    ++replies;
  }
  EXPECT_EQ(replies, 3u);
  EXPECT_NE(got.bytes.rfind("Connection: close"), std::string::npos);
}

TEST(ConnectionCaps, ConnectionsPastTheCapAreClosedAtOnceWithOneWarning) {
  halvane_test::LogCapture log(halvane::logging::logger("halvane::http"));
  auto options = short_deadlines();
  options.max_connections = 2;
  // The two extra connections may take up to 2 s each to read. With 5 s of idle time, `a` and `b`
  // keep their places for those 4 s.
  options.idle_timeout = 5s;
  halvane_test::TestServer server(service(), options);
  {
    halvane_test::TestClient a(server.port());
    halvane_test::TestClient b(server.port());
    // A completed request proves that the server has accepted the connection. Without these two,
    // an extra connection could be counted before `a` or `b`.
    EXPECT_EQ(a.request("GET", "/api/health").status, 200u);
    EXPECT_EQ(b.request("GET", "/api/health").status, 200u);
    for (int i = 0; i < 2; ++i) {
      halvane_test::RawConn extra(server.port());
      extra.send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      const auto got = extra.read_until_close(2s);
      EXPECT_TRUE(got.closed);
      // The extra connection did send a valid request, so empty bytes show that it is closed
      // without even an error reply.
      EXPECT_EQ(got.bytes, "");
    }
  }
  // Once the two are gone a new connection is served again.
  std::this_thread::sleep_for(100ms);
  halvane_test::TestClient c(server.port());
  EXPECT_EQ(c.request("GET", "/api/health").status, 200u);
  // Comparing the whole list also checks the number of warnings: two connections were refused, yet
  // one message is expected.
  EXPECT_EQ(log.messages(spdlog::level::warn),
            std::vector<std::string>{"同时打开的连接已达上限 2，新连接被直接关闭"});
}

}  // namespace
