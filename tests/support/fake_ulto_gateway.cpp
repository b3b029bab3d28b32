/*
 * Runs an HTTP/1.1 server on a loopback port, on a thread of its own, that records each request
 * and answers with a scripted reply. An accept loop starts one coroutine per connection, which
 * reads a request, records it, picks a reply and writes it with the delays, stalls and breaks the
 * script asks for. Scripts, records and counters are shared with the test's threads under one
 * mutex; connection sockets are used only on the network thread. Stopping ends that thread and
 * then drops the connections, while the records stay readable.
 */
#include "support/fake_ulto_gateway.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/async/async.hpp"
#include "core/text/ascii_case.hpp"

namespace halvane_test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using quarn_core::text::ascii_iequals;

namespace {

// Makes asynchronous calls return their error code in a tuple instead of throwing, so a broken
// connection just ends its own coroutine.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// 64 MiB, or 67,108,864 bytes. It is set explicitly because Beast's default limit for request
// bodies is much lower, at 1 MiB.
constexpr std::uint64_t kMaxRequestBody = std::uint64_t{64} << 20;

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& h) { return ascii_iequals(h.first, name); });
}

std::string reply_head(const ScriptedReply& r) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " ";
  head += std::string(http::obsolete_reason(static_cast<http::status>(r.status)));
  head += "\r\n";
  for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
  // Responses with a 1xx, 204 or 304 status have no body, so no length is added for them.
  // Elsewhere a Content-Length in the script is kept as given, even if it differs from the body's
  // size.
  const bool bodiless = r.status < 200 || r.status == 204 || r.status == 304;
  if (!r.chunks.empty()) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!bodiless && !has_header(r.headers, "Content-Length")) {
    head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace

// Names match without regard to ASCII case, and the first of several equal headers wins;
// header_count shows whether there were more.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ascii_iequals(n, name)) return v;
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(headers, [&](const auto& h) { return ascii_iequals(h.first, name); }));
}

ScriptedReply ScriptedReply::json(std::string body, unsigned status) {
  ScriptedReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

ScriptedReply ScriptedReply::chunked(unsigned status, HeaderList headers,
                                     const std::vector<std::string>& pieces,
                                     std::chrono::milliseconds every) {
  ScriptedReply r;
  r.status = status;
  r.headers = std::move(headers);
  // The delay precedes each piece, the first included: three pieces at 10 ms take at least 30 ms.
  for (const auto& p : pieces) r.chunks.push_back({every, p});
  return r;
}

ScriptedReply ScriptedReply::close_connection() {
  ScriptedReply r;
  r.close_without_reply = true;
  return r;
}

struct FakeUltoGateway::Impl {
  // The network side; destroying it drops every connection, also those in
  // the middle of a delay or stall.
  struct Net {
    // The acceptor is built on ioc, so it must be declared after it and be destroyed before it.
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::thread thread;
  };
  std::unique_ptr<Net> net = std::make_unique<Net>();
  // Set before the network thread starts and only read afterwards, so it needs no lock.
  unsigned short port = 0;

  // Guards the members below, which the network thread and the test's threads both use.
  mutable std::mutex mutex;
  std::map<std::string, std::deque<ScriptedReply>, std::less<>> queued;
  std::map<std::string, ScriptedReply, std::less<>> defaults;
  std::map<std::string, Handler, std::less<>> handlers;
  std::vector<RecordedRequest> recorded;
  std::size_t in_flight = 0;
  std::size_t most_in_flight = 0;
  std::size_t connections = 0;

  // Looks in the queued replies, then the handlers, then the defaults, and falls back to a 404. A
  // queued reply is used once, while a default is copied and stays. The query is cut off first:
  // "/a?x=1" is looked up as "/a".
  ScriptedReply pick(const RecordedRequest& req) {
    const std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
    Handler handler;
    {
      std::lock_guard lock(mutex);
      if (auto q = queued.find(path); q != queued.end() && !q->second.empty()) {
        ScriptedReply r = std::move(q->second.front());
        q->second.pop_front();
        return r;
      }
      if (auto h = handlers.find(path); h != handlers.end()) {
        handler = h->second;
      } else if (auto d = defaults.find(path); d != defaults.end()) {
        return d->second;
      }
    }
    // Called on a copy after the lock is released, so a handler may use the gateway's own methods
    // without deadlock. It runs on the network thread, and other connections wait while it blocks.
    if (handler) return handler(req);
    return ScriptedReply::json(R"({"error":"not scripted"})", 404);
  }

  // Counts a request as in flight until its reply is written or its coroutine is destroyed,
  // whichever way that ends. Two overlapping requests raise the peak to 2, and it stays there
  // after both finish.
  struct InFlight {
    Impl& impl;
    explicit InFlight(Impl& i) : impl(i) {
      std::lock_guard lock(impl.mutex);
      impl.most_in_flight = std::max(impl.most_in_flight, ++impl.in_flight);
    }
    ~InFlight() {
      std::lock_guard lock(impl.mutex);
      --impl.in_flight;
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
  };

  // Suspends only the calling coroutine, so other connections go on being served. Zero or less
  // returns without touching a timer.
  quarn_core::Async<void> pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(kNoThrow);
  }

  quarn_core::Async<void> serve(tcp::socket socket) {
    // Kept across requests, because a read may take in the first bytes of the next one. The
    // parser, by contrast, handles a single message and is made anew each time.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      auto [read_ec, read_n] = co_await http::async_read(socket, buffer, parser, kNoThrow);
      // The client closing the connection also ends up here, as does a body over the limit; no
      // reply is sent.
      if (read_ec) co_return;
      const http::request<http::string_body> req = parser.release();

      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& field : req)
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      rec.body = req.body();
      {
        // Recorded before a reply is picked, so a handler, or a client that has its answer,
        // already finds the request in the list.
        std::lock_guard lock(mutex);
        recorded.push_back(rec);
      }
      InFlight busy(*this);
      const ScriptedReply reply = pick(rec);

      co_await pause(reply.delay_before_head);
      boost::system::error_code ec;
      if (reply.close_without_reply) {
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        co_return;
      }
      // Chunks take precedence: when there are any, the reply's body is not sent.
      if (!reply.chunks.empty()) {
        const std::string head = reply_head(reply);
        auto [wh, nh] = co_await asio::async_write(socket, asio::buffer(head), kNoThrow);
        if (wh) co_return;
        for (const auto& chunk : reply.chunks) {
          co_await pause(chunk.delay);
          if (chunk.bytes.empty()) continue;  // an empty chunk would end the body
          // The size line is in hexadecimal, 26 bytes giving "1a". Sixteen digits, the line end
          // and the terminating zero need 19 characters, so 24 suffice.
          char size[24];
          const int len = std::snprintf(size, sizeof size, "%zx\r\n", chunk.bytes.size());
          std::string out(size, static_cast<std::size_t>(len));
          out += chunk.bytes;
          out += "\r\n";
          auto [wc, nc] = co_await asio::async_write(socket, asio::buffer(out), kNoThrow);
          if (wc) co_return;
        }
        // Closes without the final zero-size chunk, so the client sees a body that was cut off.
        if (reply.close_after_chunks) {
          socket.shutdown(tcp::socket::shutdown_both, ec);
          socket.close(ec);
          co_return;
        }
        auto [we, ne] = co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), kNoThrow);
        if (we) co_return;
        // Without keep-alive the client is told that no more data follows; the socket itself
        // closes when the coroutine ends.
        if (!req.keep_alive()) {
          socket.shutdown(tcp::socket::shutdown_send, ec);
          co_return;
        }
        continue;
      }
      // With a stall and a limit of 4, a 10-byte body goes out as the head with 4 bytes, a pause,
      // then 6 bytes. Without a stall, or with a limit at or past the body's end, it goes out in
      // one write.
      const std::size_t first = std::min(reply.body_bytes_before_stall, reply.body.size());
      const std::size_t before = reply.stall_after_head.count() > 0 ? first : reply.body.size();
      std::string out = reply_head(reply) + reply.body.substr(0, before);
      auto [w1, n1] = co_await asio::async_write(socket, asio::buffer(out), kNoThrow);
      if (w1) co_return;
      if (before < reply.body.size()) {
        co_await pause(reply.stall_after_head);
        auto [w2, n2] = co_await asio::async_write(
            socket, asio::buffer(reply.body.data() + before, reply.body.size() - before), kNoThrow);
        if (w2) co_return;
      }
      if (!req.keep_alive()) {
        socket.shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
    }
  }

  quarn_core::Async<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await net->acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        ++connections;
      }
      // Each connection runs on its own, so a delayed reply does not hold up accepting the next
      // client.
      asio::co_spawn(net->ioc, serve(std::move(socket)), asio::detached);
    }
  }
};

// Port 0 lets the system choose a free port, which is read back once bound. Listening starts
// before the constructor returns, so a client can connect straight away. The accept loop is queued
// before the thread starts, since run() would return at once with no work.
FakeUltoGateway::FakeUltoGateway() : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  auto& net = *impl_->net;
  net.acceptor.open(ep.protocol());
  net.acceptor.set_option(tcp::acceptor::reuse_address(true));
  net.acceptor.bind(ep);
  net.acceptor.listen();
  impl_->port = net.acceptor.local_endpoint().port();
  asio::co_spawn(net.ioc, impl_->accept_loop(), asio::detached);
  net.thread = std::thread([&net] { net.ioc.run(); });
}

FakeUltoGateway::~FakeUltoGateway() { stop(); }

// May be called again, as the destructor does. The thread must be joined before the network side
// is destroyed, and that must happen while the mutex and counters still exist, because dropped
// coroutines update them. A handler must not call this: it runs on the thread being joined.
void FakeUltoGateway::stop() {
  if (!impl_->net) return;
  impl_->net->ioc.stop();
  impl_->net->thread.join();
  impl_->net.reset();  // closes the listener and every connection at once
}

std::string FakeUltoGateway::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

unsigned short FakeUltoGateway::port() const { return impl_->port; }

void FakeUltoGateway::enqueue(std::string path, ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued[std::move(path)].push_back(std::move(reply));
}

void FakeUltoGateway::set_default(std::string path, ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->defaults[std::move(path)] = std::move(reply);
}

void FakeUltoGateway::set_handler(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[std::move(path)] = std::move(handler);
}

// Returns a copy, so the caller can go through it while further requests arrive.
std::vector<RecordedRequest> FakeUltoGateway::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t FakeUltoGateway::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

std::size_t FakeUltoGateway::max_in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->most_in_flight;
}

std::size_t FakeUltoGateway::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// Finds a port by binding to one and releasing it. Nothing holds it afterwards, so it is only
// known to have been free at the time of the call.
unsigned short closed_local_port() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const unsigned short port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

}  // namespace halvane_test
