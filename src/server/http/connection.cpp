#include "server/http/connection.hpp"

#include "core/text/ascii_case.hpp"
#include "server/http/body_stream.hpp"
#include "server/http/detail/as_tuple.hpp"
#include "server/http/detail/beast_types.hpp"
#include "server/http/detail/body_source.hpp"
#include "server/http/detail/connection_control.hpp"
#include "server/http/detail/deadline.hpp"
#include "server/http/detail/open_connections.hpp"
#include "server/http/detail/reply_writer.hpp"
#include "server/http/detail/websocket_impl.hpp"
#include "server/http/websocket.hpp"
#include "server/net/endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <string>
#include <variant>

namespace halvane::http {

using quarn_core::text::ascii_iequals;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using detail::lingering_close;
using detail::Parser;
using detail::write_fixed;
using detail::write_streamed;

using detail::kTuple;

Response plain_error(unsigned status, std::string_view text) {
  return Response::text(status, std::string(text));
}

// Completes when the peer has closed (or reset) the socket. Bytes already
// waiting (a pipelined request) cannot be told apart from a close without
// reading them, so then it waits until it is cancelled.
Async<void> peer_closed(tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
    if (ec) co_return;
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
    if (n > 0) {
      asio::steady_timer never(socket.get_executor(), std::chrono::steady_clock::time_point::max());
      (void)co_await never.async_wait(kTuple);
      co_return;
    }
  }
}

// The only transfer coding this server decodes is chunked, so the codings of
// every Transfer-Encoding field together must be exactly one `chunked`.
// Anything else leaves the body's end unknown: reading on would take its
// bytes for the next request.
bool transfer_codings_decodable(const Parser::value_type& msg) {
  const auto [first, last] = msg.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return true;
  std::size_t codings = 0;
  bool chunked_last = false;
  for (auto it = first; it != last; ++it) {
    const std::string_view value = it->value();
    std::size_t at = 0;
    while (at <= value.size()) {
      const std::size_t comma = std::min(value.find(',', at), value.size());
      std::string_view item = value.substr(at, comma - at);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      at = comma + 1;
      if (item.empty()) continue;  // empty list elements carry nothing
      ++codings;
      chunked_last = ascii_iequals(item, "chunked");
      if (!chunked_last) return false;
    }
  }
  return codings == 1 && chunked_last;
}

// One connection; `control` is how a drain reaches it.
Async<void> run_connection(tcp::socket socket, std::shared_ptr<const Service> service,
                           ConnectionOptions options,
                           std::shared_ptr<detail::ConnectionControl> control,
                           detail::ConnectionSet::Entry /*kept while the connection lives*/,
                           detail::OpenConnections::Ticket ticket /*counted while it lives*/) {
  beast::tcp_stream stream(std::move(socket));
  detail::ConnectionControl& ctl = *control;
  // The callbacks point into this frame; none may outlive it.
  struct Forget {
    detail::ConnectionControl& c;
    ~Forget() {
      c.on_drain = nullptr;
      c.on_cut = nullptr;
    }
  } forget{ctl};
  ctl.on_cut = [&stream] {
    beast::error_code ec;
    stream.socket().close(ec);
  };
  std::optional<quarn_core::net::SocketAddress> peer;
  {
    beast::error_code ec;
    // Every reply goes out in whole writes: the tail segment of one must not
    // wait for the peer's delayed acknowledgement of the one before.
    stream.socket().set_option(tcp::no_delay(true), ec);
    const auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) peer = net::from_endpoint(ep);
  }
  const detail::ReadRules rules{options.header_limit, options.header_timeout, options.idle_timeout,
                                options.body_timeout};
  detail::Deadline deadline(stream.socket());
  const detail::WriteWatch watch{&deadline, options.write_timeout};
  // Kept across requests; the read buffer is never larger than a header may be.
  beast::flat_buffer buffer(options.header_limit);
  std::string reply_head;
  for (std::size_t served = 1;; ++served) {
    // A stopping server reads no further request.
    if (ctl.draining) break;
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(boost::none);  // each route's limit is applied by the body reader
    ctl.on_drain = [&stream] { stream.cancel(); };  // idle: stop waiting
    const auto end = co_await detail::read_request_header(stream, buffer, parser, deadline, rules);
    ctl.on_drain = nullptr;  // in progress: finish, then close
    if (end == detail::HeaderEnd::closed) break;
    auto& msg = parser.get();
    // Nothing more on this connection can be parsed reliably; HTTP/1.1 asks for
    // exactly one Host.
    if (end != detail::HeaderEnd::ready || msg.count(bhttp::field::host) != 1 ||
        !transfer_codings_decodable(msg)) {
      const auto res = end == detail::HeaderEnd::too_large
                           ? plain_error(431, "Request header fields too large")
                       : end == detail::HeaderEnd::timed_out ? plain_error(408, "Request timeout")
                                                             : plain_error(400, "Bad request");
      co_await write_fixed(stream, res, false, false, 11, reply_head, watch);
      co_await lingering_close(stream, options.linger);
      co_return;
    }
    // The fields stay in the parser for the whole exchange; the request views them.
    HeaderMap headers;
    // One more for the peer stamp the guards add.
    headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())) + 1);
    for (const auto& f : msg) headers.add_view(f.name_string(), f.value());
    Request req(std::string(msg.method_string()), std::string(msg.target()), std::move(headers));
    req.set_version(msg.version());
    req.set_peer(peer);
    const auto expect = req.headers().first("Expect");
    detail::ParserBodySource source(stream, buffer, parser, deadline, rules,
                                    expect && ascii_iequals(*expect, "100-continue"));
    Body body(&source);
    body.set_spool_dir(options.spool_dir);
    body.set_spool_slots(options.spool_slots);
    req.set_body(std::move(body));
    req.set_close_watch([&stream]() { return peer_closed(stream.socket()); });
    const bool head = req.method() == Method::head;
    const unsigned version = msg.version();
    bool keep_alive = msg.keep_alive() && served < options.max_requests;

    Response res;
    try {
      res = co_await (*service)(req);
    } catch (...) {
      res = plain_error(500, "Internal server error");
      keep_alive = false;
    }

    // Leave the stream at the next request: drop an unread body within the
    // route's limit, otherwise close after the reply.
    if (!req.body().finished() && !source.failure()) {
      if (req.body().given_up() || source.awaiting_continue() ||
          !co_await req.body().discard_rest())
        keep_alive = false;
    }
    if (const auto& failure = source.failure()) {
      // The stream is no longer at a request boundary. A body that stalled or
      // broke its framing is answered as such; one over the limit keeps the
      // handler's reply.
      keep_alive = false;
      if (failure->kind != BodyError::Kind::too_large) res = failure->response();
    }

    if (auto* session = std::get_if<std::shared_ptr<WebSocketSession>>(&res.payload())) {
      if (*session && !head) {
        deadline.release();  // the session's own rules apply from here
        co_await detail::run_websocket(std::move(stream), msg, std::move(*session), ctl);
        co_return;
      }
      res = plain_error(400, "Bad request");
      keep_alive = false;
    }

    if (ctl.draining) keep_alive = false;
    bool written;
    if (auto* st = std::get_if<std::shared_ptr<BodyStream>>(&res.payload()); st && *st) {
      auto source_stream = std::move(*st);
      detail::PullStop pull;
      pull.requested = ctl.draining;
      ctl.on_drain = [&pull] { pull.request(); };
      ctl.on_cut = [&stream, &pull] {
        pull.request();
        beast::error_code ec;
        stream.socket().close(ec);
      };
      written = co_await write_streamed(stream, res, std::move(source_stream), head, keep_alive,
                                        version, watch, &pull);
      ctl.on_drain = nullptr;
      ctl.on_cut = [&stream] {
        beast::error_code ec;
        stream.socket().close(ec);
      };
      if (ctl.draining) keep_alive = false;
    } else {
      written = co_await write_fixed(stream, res, head, keep_alive, version, reply_head, watch);
    }
    if (!written) {
      if (deadline.expired()) ticket.note_stalled_reply(options.write_timeout);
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

}  // namespace

Async<void> serve_connection(tcp::socket socket, std::shared_ptr<const Service> service,
                             ConnectionOptions options) {
  auto control = std::make_shared<detail::ConnectionControl>(socket.get_executor());
  co_await run_connection(std::move(socket), std::move(service), std::move(options),
                          std::move(control), {}, {});
}

namespace {

// Accepts until the acceptor closes or the wait is cancelled, handing the
// connections to the loops in turn; with a set, every connection joins it and
// can be drained.
Async<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Service> service,
                        ConnectionOptions options, EventLoopExecutors loops,
                        std::shared_ptr<detail::ConnectionSet> set) {
  const auto executor = co_await asio::this_coro::executor;
  if (loops.empty()) loops.push_back(acceptor.get_executor());
  std::size_t next = 0;
  auto open = std::make_shared<detail::OpenConnections>();
  for (;;) {
    const auto& loop = loops[next];
    next = (next + 1) % loops.size();
    tcp::socket socket(loop);
    auto [ec] = co_await acceptor.async_accept(socket, kTuple);
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a moment instead of spinning.
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      auto [pause_ec] = co_await pause.async_wait(kTuple);
      if (pause_ec == asio::error::operation_aborted) co_return;
      continue;
    }
    auto ticket = open->enter(options.max_connections);
    if (!ticket) {
      beast::error_code close_ec;
      socket.close(close_ec);
      continue;
    }
    auto control = std::make_shared<detail::ConnectionControl>(loop);
    detail::ConnectionSet::Entry entry = set ? set->add(control) : detail::ConnectionSet::Entry{};
    auto& signal = control->cut_signal;
    asio::co_spawn(loop,
                   run_connection(std::move(socket), service, options, std::move(control),
                                  std::move(entry), std::move(*ticket)),
                   asio::bind_cancellation_slot(signal.slot(), asio::detached));
  }
}

}  // namespace

Async<void> serve(tcp::acceptor& acceptor, std::shared_ptr<const Service> service,
                  ConnectionOptions options, EventLoopExecutors loops) {
  co_await accept_loop(acceptor, std::move(service), std::move(options), std::move(loops), nullptr);
}

Async<void> serve_until(tcp::acceptor& acceptor, std::shared_ptr<const Service> service,
                        Async<void> stop, DrainOptions drain, ConnectionOptions options,
                        EventLoopExecutors loops) {
  using namespace asio::experimental::awaitable_operators;
  // The accept loop, the stop and the waits share one strand, so the acceptor
  // is only ever touched from it.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(
      strand,
      [&]() -> Async<void> {
        auto set = std::make_shared<detail::ConnectionSet>(co_await asio::this_coro::executor);
        co_await (accept_loop(acceptor, service, options, loops, set) || std::move(stop));
        beast::error_code ec;
        acceptor.close(ec);

        set->drain_all();
        const auto deadline = std::chrono::steady_clock::now() + drain.limit;
        if (!co_await set->wait_empty_until(deadline)) {
          set->cut_all();
          // Whatever ignores the cut is left to the end of the process.
          co_await set->wait_empty_until(std::chrono::steady_clock::now() + drain.cut_grace);
        }
        set->close();
      },
      asio::use_awaitable);
}

}  // namespace halvane::http
