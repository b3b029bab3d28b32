#include "server/http/connection.hpp"

#include "server/http/body_stream.hpp"
#include "server/http/detail/websocket_impl.hpp"
#include "server/http/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <exception>
#include <variant>

namespace halvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Parser = bhttp::request_parser<bhttp::buffer_body>;

std::optional<SocketAddress> to_socket_address(const tcp::endpoint& ep) {
  SocketAddress a;
  a.port = ep.port();
  const auto addr = ep.address();
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), a.ip.bytes.begin());
  } else {
    a.ip.v6 = true;
    const auto b = addr.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), a.ip.bytes.begin());
  }
  return a;
}

// Body bytes straight from the connection's parser, read only when asked for.
class ParserBodySource final : public BodySource {
 public:
  ParserBodySource(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                   bool expect_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {}

  [[nodiscard]] std::optional<std::uint64_t> content_length() const override {
    const auto cl = parser_.content_length();
    if (cl) return *cl;
    if (!parser_.chunked()) return 0;  // a request without either has no body
    return std::nullopt;
  }

  [[nodiscard]] bool finished() const override { return parser_.is_done(); }

  // The client still waits for "100 Continue" before it sends the body.
  [[nodiscard]] bool awaiting_continue() const { return expect_continue_ && !continued_; }

  Async<std::expected<std::size_t, std::string>> read_some(std::span<char> buf) override {
    if (awaiting_continue()) {
      continued_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
      if (ec) co_return std::unexpected(ec.message());
    }
    for (;;) {
      if (parser_.is_done()) co_return std::size_t{0};
      auto& body = parser_.get().body();
      body.data = buf.data();
      body.size = buf.size();
      auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser_, kTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return std::unexpected(ec.message());
      const std::size_t got = buf.size() - body.size;
      if (got > 0) co_return got;
    }
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expect_continue_;
  bool continued_ = false;
};

template <class Message>
void fill_header(Message& out, const Response& res, unsigned version, bool keep_alive) {
  out.version(version);
  out.result(res.status());
  for (const auto& [name, value] : res.headers().fields()) out.insert(name, value);
  out.keep_alive(keep_alive);
}

bool carries_length(unsigned status) { return status >= 200 && status != 204 && status != 304; }

// A reply whose whole body is at hand (owned or a constant view).
Async<bool> write_fixed(beast::tcp_stream& stream, const Response& res, bool head, bool keep_alive,
                        unsigned version) {
  const std::string_view body = res.body_text();
  bhttp::response<bhttp::span_body<const char>> out;
  fill_header(out, res, version, keep_alive);
  if (carries_length(res.status())) out.content_length(body.size());
  if (head) {
    // Same header, Content-Length included, and no body.
    bhttp::response_serializer<bhttp::span_body<const char>> sr(out);
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, kTuple);
    co_return !ec;
  }
  out.body() = std::span<const char>(body.data(), body.size());
  auto [ec, n] = co_await bhttp::async_write(stream, out, kTuple);
  co_return !ec;
}

// A chunked reply pulled from the handler's stream; false once the peer is gone.
Async<bool> write_streamed(beast::tcp_stream& stream, const Response& res,
                           std::shared_ptr<BodyStream> source, bool head, bool keep_alive,
                           unsigned version) {
  bhttp::response<bhttp::buffer_body> out;
  fill_header(out, res, version, keep_alive);
  out.chunked(true);
  out.body().data = nullptr;
  out.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> sr(out);
  {
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, kTuple);
    if (ec) co_return false;
  }
  if (head) co_return true;
  for (;;) {
    std::optional<std::string> piece;
    try {
      piece = co_await source->next();
    } catch (...) {
      co_return false;  // the header is out; only closing tells the peer
    }
    if (!piece) break;
    if (piece->empty()) continue;
    out.body().data = piece->data();
    out.body().size = piece->size();
    out.body().more = true;
    auto [ec, n] = co_await bhttp::async_write(stream, sr, kTuple);
    if (ec && ec != bhttp::error::need_buffer) co_return false;
  }
  out.body().data = nullptr;
  out.body().size = 0;
  out.body().more = false;
  auto [ec, n] = co_await bhttp::async_write(stream, sr, kTuple);
  co_return !ec;
}

// Half-closes, then drops whatever the peer still sends for a while, so that it
// reads the reply instead of a reset.
Async<void> lingering_close(beast::tcp_stream& stream, std::chrono::milliseconds linger) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec && linger.count() > 0) {
    stream.expires_after(linger);
    std::array<char, 16 * 1024> scratch;
    for (;;) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
      if (rec) break;
    }
  }
  stream.close();
}

Async<void> run_websocket(beast::tcp_stream stream, const Parser::value_type& request,
                          std::shared_ptr<WebSocketSession> session) {
  auto impl = std::make_unique<WebSocket::Impl>(std::move(stream));
  impl->ws.set_option(beast::websocket::stream_base::decorator(
      [](beast::websocket::response_type& r) { r.erase(bhttp::field::server); }));
  auto [ec] = co_await impl->ws.async_accept(request, kTuple);
  if (ec) co_return;  // the upgrade did not complete: no session
  try {
    co_await session->run(WebSocket(std::move(impl)));
  } catch (...) {
  }
}

Response plain_error(unsigned status, std::string_view text) {
  return Response::text(status, std::string(text));
}

}  // namespace

Async<void> serve_connection(tcp::socket socket, std::shared_ptr<const Service> service,
                             ConnectionOptions options) {
  beast::tcp_stream stream(std::move(socket));
  std::optional<SocketAddress> peer;
  {
    beast::error_code ec;
    const auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) peer = to_socket_address(ep);
  }
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(boost::none);  // each route's limit is applied by the body reader
    {
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
        break;
      }
      if (ec) {
        // Nothing more on this connection can be parsed reliably.
        const bool too_big = ec == bhttp::error::header_limit;
        const auto res = too_big ? plain_error(431, "Request header fields too large")
                                 : plain_error(400, "Bad request");
        co_await write_fixed(stream, res, false, false, 11);
        co_await lingering_close(stream, options.linger);
        co_return;
      }
    }
    auto& msg = parser.get();
    HeaderMap headers;
    for (const auto& f : msg) headers.add(std::string(f.name_string()), std::string(f.value()));
    Request req(std::string(msg.method_string()), std::string(msg.target()), std::move(headers));
    req.set_version(msg.version());
    req.set_peer(peer);
    const auto expect = req.headers().first("Expect");
    ParserBodySource source(stream, buffer, parser, expect && iequals(*expect, "100-continue"));
    Body body(&source);
    body.set_spool_dir(options.spool_dir);
    req.set_body(std::move(body));
    const bool head = req.method() == Method::head;
    const unsigned version = msg.version();
    bool keep_alive = msg.keep_alive();

    Response res;
    try {
      res = co_await (*service)(req);
    } catch (...) {
      res = plain_error(500, "Internal server error");
      keep_alive = false;
    }

    // Leave the stream at the next request: drop an unread body within the
    // route's limit, otherwise close after the reply.
    if (!req.body().finished()) {
      if (source.awaiting_continue() || !co_await req.body().discard_rest()) keep_alive = false;
    }

    if (auto* session = std::get_if<std::shared_ptr<WebSocketSession>>(&res.payload())) {
      if (*session && !head) {
        co_await run_websocket(std::move(stream), msg, std::move(*session));
        co_return;
      }
      res = plain_error(400, "Bad request");
      keep_alive = false;
    }

    bool written;
    if (auto* st = std::get_if<std::shared_ptr<BodyStream>>(&res.payload()); st && *st) {
      auto source_stream = std::move(*st);
      written =
          co_await write_streamed(stream, res, std::move(source_stream), head, keep_alive, version);
    } else {
      written = co_await write_fixed(stream, res, head, keep_alive, version);
    }
    if (!written) {
      stream.close();
      co_return;
    }
    if (!keep_alive) {
      co_await lingering_close(stream, options.linger);
      co_return;
    }
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

Async<void> serve(tcp::acceptor& acceptor, std::shared_ptr<const Service> service,
                  ConnectionOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    auto [ec] = co_await acceptor.async_accept(socket, kTuple);
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a moment instead of spinning.
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto strand = socket.get_executor();
    asio::co_spawn(strand, serve_connection(std::move(socket), service, options), asio::detached);
  }
}

}  // namespace halvane::http
