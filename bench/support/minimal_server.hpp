/*
 * An accept coroutine takes connections one at a time and spawns a detached connection coroutine
 * for each, which then shares nothing with it but the reply string, kept alive by shared
 * ownership. Errors come back as tuple values instead of exceptions, so a failed accept, read or
 * write simply ends its coroutine. The acceptor is held by reference and must outlive the accept
 * loop, and `loops` must not be empty.
 */
#pragma once
// The reference the serving benchmarks measure against: Beast reading each
// request and answering it with the same fixed bytes, nothing else.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/async/async.hpp"

namespace halvane_bench {

inline quarn_core::Async<void> minimal_connection(boost::asio::ip::tcp::socket socket,
                                                  std::shared_ptr<const std::string> reply) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  // Outlives the single request: bytes read past the end of one request stay here for the next
  // async_read.
  boost::beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::empty_body> req;
    auto [ec, n] = co_await bhttp::async_read(socket, buffer, req, kTuple);
    if (ec) co_return;
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(*reply), kTuple);
    if (wec || !req.keep_alive()) co_return;
  }
}

// Hands each accepted socket to the next of `loops`; the connection stays there.
inline quarn_core::Async<void> minimal_accept(boost::asio::ip::tcp::acceptor& acceptor,
                                              std::shared_ptr<const std::string> reply,
                                              std::vector<boost::asio::any_io_executor> loops) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  for (std::size_t next = 0;; next = (next + 1) % loops.size()) {
    // Bound to the same executor its coroutine is spawned on; with three loops the order is 0, 1,
    // 2, 0.
    tcp::socket socket(loops[next]);
    auto [ec] = co_await acceptor.async_accept(socket, kTuple);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(loops[next], minimal_connection(std::move(socket), reply), asio::detached);
  }
}

}  // namespace halvane_bench
