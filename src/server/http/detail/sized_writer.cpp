#include "server/http/detail/sized_writer.hpp"

#include "core/text/ascii_case.hpp"
#include "server/http/body_stream.hpp"
#include "server/http/detail/as_tuple.hpp"
#include "server/http/detail/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <optional>
#include <string_view>

namespace halvane::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::string sized_header(const Response& res, std::uint64_t length, bool keep_alive,
                         unsigned version) {
  std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(res.status());
  out += ' ';
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status()));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : res.headers().fields()) {
    // The length is the stream's to give, and nothing else may frame the body.
    if (quarn_core::text::ascii_iequals(name, "Content-Length") ||
        quarn_core::text::ascii_iequals(name, "Transfer-Encoding"))
      continue;
    out.append(name);
    out += ": ";
    out.append(value);
    out += "\r\n";
  }
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  out += "Content-Length: ";
  out += std::to_string(length);
  out += "\r\n\r\n";
  return out;
}

// Writes all of `bytes`, moving the deadline on with each step that took some.
Async<bool> write_watched(beast::tcp_stream& stream, std::string_view bytes,
                          const WriteWatch& watch) {
  auto progress = [&watch](const beast::error_code& ec, std::size_t) -> std::size_t {
    if (ec) return 0;
    if (watch.deadline) watch.deadline->set_after(watch.stall);
    return 64 * 1024;
  };
  auto [ec, n] =
      co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), progress, kTuple);
  // An expired deadline stays expired, so the connection can tell a stalled
  // peer from one that went away.
  if (watch.deadline && !watch.deadline->expired()) watch.deadline->clear();
  co_return !ec;
}

}  // namespace

Async<bool> write_sized(beast::tcp_stream& stream, const Response& res,
                        std::shared_ptr<BodyStream> source, std::uint64_t length, bool head,
                        bool keep_alive, unsigned version, WriteWatch watch, PullStop* stop) {
  {
    const std::string header = sized_header(res, length, keep_alive, version);
    if (!co_await write_watched(stream, header, watch)) co_return false;
  }
  if (head) co_return true;
  const auto executor = co_await asio::this_coro::executor;
  std::uint64_t left = length;
  while (left > 0) {
    // A stop cannot close a body of fixed length politely: it is cut.
    if (stop && stop->requested) co_return false;
    std::optional<std::string> piece;
    try {
      if (stop) {
        // Its own cancellation scope, as for chunked replies.
        piece = co_await asio::co_spawn(
            executor, source->next(),
            asio::bind_cancellation_slot(stop->signal.slot(), asio::use_awaitable));
      } else {
        piece = co_await source->next();
      }
    } catch (...) {
      co_return false;
    }
    if (!piece) co_return false;  // short of the length
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(piece->size(), left));
    if (take == 0) continue;
    if (!co_await write_watched(stream, std::string_view(*piece).substr(0, take), watch))
      co_return false;
    left -= take;
  }
  co_return true;
}

}  // namespace halvane::http::detail
