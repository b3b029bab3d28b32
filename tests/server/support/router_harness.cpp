/*
 * Starts a real HTTP server inside the test process and talks to it through a blocking client.
 * TestServer listens and spawns the accept coroutine in its constructor, so port() is usable as
 * soon as the object exists. TestClient keeps one connection and one read buffer: request() builds
 * the text, send_raw() writes it and read_reply() parses the answer, and the steps can be called
 * separately for pipelined or interrupted exchanges. route_named() lets a fixture swap a handler
 * before the routes are served.
 */
#include "server/support/router_harness.hpp"

#include "core/text/ascii_case.hpp"
#include "server/http/connection.hpp"
#include "server/runtime/event_loops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <stdexcept>
#include <thread>

namespace halvane_test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> HttpReply::header(std::string_view name) const {
  // Names compare without regard to case, and the first match wins when a header is repeated.
  for (const auto& [n, v] : headers) {
    if (quarn_core::text::ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

bool HttpReply::closes() const {
  const auto c = header("Connection");
  return c && quarn_core::text::ascii_iequals(*c, "close");
}

// Two loops, so that consecutive connections run on different threads.
struct TestServer::Impl {
  // Declared before the acceptor, which is built on one of its executors and must be destroyed
  // first.
  halvane::runtime::EventLoops loops{2};
  tcp::acceptor acceptor{loops.executor(0)};
};

TestServer::TestServer(halvane::http::Service service, bool dual_stack)
    : TestServer(std::move(service), halvane::http::ConnectionOptions{}, dual_stack) {}

TestServer::TestServer(halvane::http::Service service, halvane::http::ConnectionOptions options)
    : TestServer(std::move(service), std::move(options), false) {}

TestServer::TestServer(halvane::http::Service service, halvane::http::ConnectionOptions options,
                       bool dual_stack)
    : impl_(std::make_unique<Impl>()) {
  auto& a = impl_->acceptor;
  if (dual_stack) {
    tcp::endpoint ep(asio::ip::address_v6::any(), 0);
    a.open(ep.protocol());
    // This must be set between open and bind: the socket has to exist, and the choice can no
    // longer change once it is bound.
    a.set_option(asio::ip::v6_only(false));
    a.bind(ep);
  } else {
    a.open(tcp::v4());
    a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
  // Listening starts before the loops do, so a client that connects right after construction waits
  // in the system's queue and is not refused.
  a.listen();
  // Binding to port 0 lets the system pick a free port, so the number can be read only after the
  // bind.
  port_ = a.local_endpoint().port();
  auto svc = std::make_shared<const halvane::http::Service>(std::move(service));
  // The acceptor is passed from the heap-held Impl, so its address stays the same while the
  // coroutine runs. Errors that end the coroutine are not reported, because it is detached.
  asio::co_spawn(impl_->loops.executor(0),
                 halvane::http::serve(a, svc, std::move(options), impl_->loops.executors()),
                 asio::detached);
  impl_->loops.start();
}

TestServer::~TestServer() {
  // An acceptor must not be used from two threads at once, so the close is posted to the executor
  // that runs the accept coroutine. It is queued before stop() is called, and the error code keeps
  // a failed close from throwing.
  asio::post(impl_->loops.executor(0), [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
  });
  impl_->loops.stop();
}

struct TestClient::Impl {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  // Kept for the life of the connection because one read may take in the start of the next reply;
  // a buffer per reply would lose those bytes.
  boost::beast::flat_buffer buffer;
};

TestClient::TestClient(std::uint16_t port) : impl_(std::make_unique<Impl>()), port_(port) {
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

TestClient::~TestClient() = default;

void TestClient::write(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  // A server that answered early and closed may refuse the rest; the reply still counts.
}

HttpReply TestClient::read_reply(bool head) {
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast limits body size by default, which would make large replies fail to parse.
  parser.body_limit(boost::none);
  // A reply to HEAD may announce a length but carries no body; without the skip the read would
  // wait for bytes that never come.
  parser.skip(head);
  boost::system::error_code ec;
  bhttp::read(impl_->socket, impl_->buffer, parser, ec);
  // A connection closed before a complete reply arrives ends here as an exception, so a test that
  // expects a close must catch it.
  if (ec) throw std::runtime_error("no reply: " + ec.message());
  HttpReply r;
  const auto& msg = parser.get();
  r.status = msg.result_int();
  for (const auto& f : msg)
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = msg.body();
  return r;
}

std::string TestClient::read_interim() {
  // Beast's buffer may already hold bytes; read up to the blank line by hand.
  std::string got;
  // Taking one byte at a time stops exactly after the blank line, so the final reply is left whole
  // for read_reply(). Buffered bytes go first because they arrived earlier than what the socket
  // still holds. If the peer closes early, the read throws.
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (impl_->buffer.size() > 0) {
      const auto* p = static_cast<const char*>(impl_->buffer.data().data());
      got.push_back(*p);
      impl_->buffer.consume(1);
      continue;
    }
    char c;
    asio::read(impl_->socket, asio::buffer(&c, 1));
    got.push_back(c);
  }
  return got;
}

HttpReply TestClient::send_raw(std::string_view bytes, bool head) {
  write(bytes);
  return read_reply(head);
}

HttpReply TestClient::request(std::string_view method, std::string_view target,
                              std::vector<std::pair<std::string, std::string>> headers,
                              std::string_view body, bool with_host) {
  std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool has_host = false;
  // A caller's Host in any letter case suppresses the default one, which is how a test poses as
  // another machine.
  for (const auto& [n, v] : headers) has_host |= quarn_core::text::ascii_iequals(n, "Host");
  if (with_host && !has_host) raw += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  for (const auto& [n, v] : headers) raw += n + ": " + v + "\r\n";
  // These three methods announce a length even for an empty body, giving "Content-Length: 0"; a
  // GET without a body sends no such line.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "\r\n";
  raw += body;
  return send_raw(raw, method == "HEAD");
}

std::string pattern_body(std::size_t n) {
  std::string s(n, '\0');
  // Neighbours differ by 7 letters, as in "ahov", and each block of 251 bytes moves on by one
  // more: byte 251 is "q" where it would otherwise be "p". The sequence repeats after 26 * 251 =
  // 6526 bytes, so a shift by a multiple of 26 also shows in longer bodies.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string chunked_request(std::string_view method, std::string_view target, std::uint16_t port,
                            std::string_view content_type, std::string_view body) {
  std::string raw = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: " + std::string(content_type) +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n";
  constexpr std::size_t kChunk = 64 * 1024;
  char size_line[32];
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    const auto piece = body.substr(at, kChunk);
    // Chunk sizes are written in hexadecimal: a body of 70000 bytes gives chunks headed 10000
    // (65536 bytes) and 1170 (4464 bytes).
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    raw += size_line;
    raw += piece;
    raw += "\r\n";
  }
  // The zero-size chunk ends the body; an empty body consists of this alone.
  raw += "0\r\n\r\n";
  return raw;
}

halvane::routes::Route& route_named(std::vector<halvane::routes::Route>& routes, std::string_view name) {
  for (auto& r : routes) {
    // The reference points into the caller's vector, so use it before the vector grows. An unknown
    // name throws, so a renamed handler is noticed at once.
    if (r.handler_name == name) return r;
  }
  throw std::invalid_argument("no route for " + std::string(name));
}

}  // namespace halvane_test
