#include "server/http/detail/reply_writer.hpp"

#include "server/http/body_stream.hpp"
#include "server/http/detail/as_tuple.hpp"
#include "server/http/detail/deadline.hpp"
#include "server/http/detail/sized_writer.hpp"
#include "server/http/sealed_body.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>
#include <string>

namespace halvane::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

template <class Message>
void fill_header(Message& out, const Response& res, unsigned version, bool keep_alive) {
  out.version(version);
  out.result(res.status());
  for (const auto& [name, value] : res.headers().fields()) out.insert(name, value);
  out.keep_alive(keep_alive);
}

// What one step of a reply's write hands the socket. Smaller steps let a
// health check in sooner beside megabyte replies, but cut the rate of those
// replies by half or more: kept at 64 KiB.
constexpr std::size_t kWriteStep = 64 * 1024;

bool carries_length(unsigned status) { return status >= 200 && status != 204 && status != 304; }

void watch_from_now(const WriteWatch& watch) {
  if (watch.deadline) watch.deadline->set_after(watch.stall);
}

// An expired deadline stays expired, so the connection can tell a stalled
// peer from one that went away.
void end_watch(const WriteWatch& watch) {
  if (watch.deadline && !watch.deadline->expired()) watch.deadline->clear();
}

// Writes what the serializer has until it is done or wants the next body
// piece, moving the deadline on after each write that took bytes.
template <class Serializer>
Async<beast::error_code> write_watched(beast::tcp_stream& stream, Serializer& sr,
                                       const WriteWatch& watch, bool header_only) {
  for (;;) {
    if (header_only ? sr.is_header_done() : sr.is_done()) co_return beast::error_code{};
    watch_from_now(watch);
    auto [ec, n] = co_await bhttp::async_write_some(stream, sr, kTuple);
    if (ec == bhttp::error::need_buffer) co_return beast::error_code{};
    if (ec) co_return ec;
  }
}

// sendfile takes no MSG_NOSIGNAL: to a peer that has gone it would raise
// SIGPIPE, so the signal is held back for this thread and a pending one taken
// away again.
ssize_t sendfile_without_sigpipe(int out, int in, off_t& at, std::size_t count) {
  sigset_t pipe_only;
  sigset_t old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t n = ::sendfile(out, in, &at, count);
  const int saved = errno;
  // A call cut short may have met the gone peer after some bytes left.
  if (n < 0 ? saved == EPIPE : static_cast<std::size_t>(n) < count) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// The header, then the body from its sealed file: the socket takes the file's
// pages by reference instead of a copy of the bytes. A socket that refuses the
// file before any body byte left gets the bytes copied as any other reply.
Async<bool> write_from_file(beast::tcp_stream& stream, std::string_view header,
                            std::string_view body, const SealedBody& file,
                            const WriteWatch& watch) {
  auto& socket = stream.socket();
  beast::error_code ec;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  std::size_t header_sent = 0;
  off_t at = 0;
  const auto size = static_cast<off_t>(body.size());
  watch_from_now(watch);
  while (at < size) {
    ssize_t n;
    if (header_sent < header.size()) {
      // Held back until the body follows, so both share the first segments.
      n = ::send(socket.native_handle(), header.data() + header_sent, header.size() - header_sent,
                 MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) header_sent += static_cast<std::size_t>(n);
    } else {
      n = sendfile_without_sigpipe(socket.native_handle(), file.fd(), at,
                                   static_cast<std::size_t>(size - at));
    }
    if (n > 0) {
      watch_from_now(watch);
      continue;
    }
    const int err = n < 0 ? errno : 0;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      auto [wait_ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, kTuple);
      if (wait_ec) break;
      continue;
    }
    if (header_sent == header.size() && at == 0 && (err == EINVAL || err == ENOSYS)) {
      auto progress = [&watch](const beast::error_code& e, std::size_t) -> std::size_t {
        if (e) return 0;
        watch_from_now(watch);
        return kWriteStep;
      };
      auto [write_ec, written] = co_await asio::async_write(
          stream, asio::buffer(body.data(), body.size()), progress, kTuple);
      at = write_ec ? 0 : size;
    }
    break;
  }
  end_watch(watch);
  co_return at == size;
}

}  // namespace

Async<bool> write_fixed(beast::tcp_stream& stream, const Response& res, bool head, bool keep_alive,
                        unsigned version, std::string& scratch, WriteWatch watch) {
  // The header is written by hand into the connection's buffer: the same
  // bytes Beast's serializer would give, without a field store per reply.
  const std::string_view body = res.body_text();
  scratch.clear();
  scratch += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char number[24];
  auto put_number = [&](std::uint64_t n) {
    const auto end = std::to_chars(number, number + sizeof number, n).ptr;
    scratch.append(number, end);
  };
  put_number(res.status());
  scratch += ' ';
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status()));
  scratch.append(reason.data(), reason.size());
  scratch += "\r\n";
  for (const auto& [name, value] : res.headers().fields()) {
    scratch.append(name);
    scratch += ": ";
    scratch.append(value);
    scratch += "\r\n";
  }
  if (version >= 11 && !keep_alive) scratch += "Connection: close\r\n";
  if (version == 10 && keep_alive) scratch += "Connection: keep-alive\r\n";
  if (carries_length(res.status())) {
    scratch += "Content-Length: ";
    put_number(body.size());
    scratch += "\r\n";
  }
  scratch += "\r\n";
  if (const SealedBody* file = res.body_file(); file && !head && !body.empty())
    co_return co_await write_from_file(stream, scratch, body, *file, watch);
  const std::array<asio::const_buffer, 2> parts{
      asio::buffer(scratch), head ? asio::const_buffer() : asio::buffer(body.data(), body.size())};
  // Called before each partial write: every step that took bytes moves the
  // deadline on.
  auto progress = [&watch](const beast::error_code& ec, std::size_t) -> std::size_t {
    if (ec) return 0;
    watch_from_now(watch);
    return kWriteStep;
  };
  auto [ec, n] = co_await asio::async_write(stream, parts, progress, kTuple);
  end_watch(watch);
  co_return !ec;
}

Async<bool> write_streamed(beast::tcp_stream& stream, const Response& res,
                           std::shared_ptr<BodyStream> source, bool head, bool keep_alive,
                           unsigned version, WriteWatch watch, PullStop* stop) {
  if (const auto length = source->declared_length())
    co_return co_await write_sized(stream, res, std::move(source), *length, head, keep_alive,
                                   version, watch, stop);
  bhttp::response<bhttp::buffer_body> out;
  fill_header(out, res, version, keep_alive);
  out.chunked(true);
  out.body().data = nullptr;
  out.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> sr(out);
  sr.split(true);
  {
    const auto ec = co_await write_watched(stream, sr, watch, true);
    end_watch(watch);
    if (ec) co_return false;
  }
  if (head) co_return true;
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (stop && stop->requested) break;
    std::optional<std::string> piece;
    try {
      if (stop) {
        // Its own cancellation scope, so that stopping the pull leaves the
        // connection able to write the last chunk.
        piece = co_await asio::co_spawn(
            executor, source->next(),
            asio::bind_cancellation_slot(stop->signal.slot(), asio::use_awaitable));
      } else {
        piece = co_await source->next();
      }
    } catch (...) {
      if (stop && stop->requested) break;
      co_return false;  // the header is out; only closing tells the peer
    }
    if (!piece) break;
    if (piece->empty()) continue;
    out.body().data = piece->data();
    out.body().size = piece->size();
    out.body().more = true;
    const auto ec = co_await write_watched(stream, sr, watch, false);
    end_watch(watch);
    if (ec) co_return false;
  }
  out.body().data = nullptr;
  out.body().size = 0;
  out.body().more = false;
  const auto ec = co_await write_watched(stream, sr, watch, false);
  end_watch(watch);
  co_return !ec;
}

Async<void> lingering_close(beast::tcp_stream& stream, std::chrono::milliseconds linger) {
  beast::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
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

}  // namespace halvane::http::detail
