#include "server/http/connection.hpp"

#include "server/http/body_stream.hpp"
#include "server/http/detail/beast_types.hpp"
#include "server/http/detail/body_source.hpp"
#include "server/http/detail/reply_writer.hpp"
#include "server/http/detail/websocket_impl.hpp"
#include "server/http/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

#include <variant>

namespace halvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using detail::lingering_close;
using detail::Parser;
using detail::write_fixed;
using detail::write_streamed;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

net::SocketAddress to_socket_address(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v4()) return net::SocketAddress::v4(addr.to_v4().to_bytes(), ep.port());
  return net::SocketAddress::v6(addr.to_v6().to_bytes(), ep.port());
}

Response plain_error(unsigned status, std::string_view text) {
  return Response::text(status, std::string(text));
}

}  // namespace

Async<void> serve_connection(tcp::socket socket, std::shared_ptr<const Service> service,
                             ConnectionOptions options) {
  beast::tcp_stream stream(std::move(socket));
  std::optional<net::SocketAddress> peer;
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
    detail::ParserBodySource source(stream, buffer, parser,
                                    expect && iequals(*expect, "100-continue"));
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
        co_await detail::run_websocket(std::move(stream), msg, std::move(*session));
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
