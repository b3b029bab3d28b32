#pragma once
// A small HTTP/1.1 client over libcurl, shared by every outgoing HTTP caller.
// One exchange runs whole on a blocking pool; the asynchronous form resumes the
// awaiting coroutine on its own executor when the exchange is over, so no I/O
// thread ever waits on the network.
//
// Fixed policy: redirects are never followed (a 3xx is returned as it is),
// TLS peers are verified (against the system's certificate store unless the
// client is given its own authorities), only http and https, no content
// coding asked for (a body arrives exactly as the server sent it). Proxies are a per-client choice: direct by default, or the proxy the
// standard environment variables name (never for a loopback target).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "platform/environment.hpp"

namespace quarn_core {
class BlockingPool;
}

namespace quarn_core::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Absent: the request carries no body and no content type of libcurl's own.
  std::optional<std::string> body;
  // A reply whose status is outside 200-299 is returned as soon as its head is
  // in, without its body, unless this is set.
  bool read_error_body = false;
  // Pins where the host of `url` is reached: libcurl resolve entries,
  // "host:port:address". A request sent after a check of the peer goes to the
  // address that check reached, whatever a name server answers later.
  std::vector<std::string> resolve;
};

enum class Failure {
  none,
  timed_out,       // the total time-out ran out (before or after the head: see head_arrived)
  transport,       // refused, reset, closed early, bad URL, TLS failure, ...
  body_too_large,  // the body grew past the client's limit
  stopped,         // the caller's stop check or a streamed handler ended it
};

struct Response {
  bool head_arrived = false;  // a final (non-1xx) status line and headers were received
  long status = 0;
  Headers headers;  // of the final reply, names as sent
  std::string body;
  Failure failure = Failure::none;
  std::string error_text;  // the client's description of the failure
  std::string primary_ip;  // the address the connection reached, when it did
  // No connection was made: refused, unreachable, or the host (or proxy) name
  // did not resolve. A time-out is told by `failure` instead.
  bool not_connected = false;
  // The TLS handshake or the peer's certificate failed.
  bool tls_failed = false;

  [[nodiscard]] bool ok() const { return failure == Failure::none; }
};

enum class ProxyPolicy {
  direct,       // never a proxy, whatever the environment says
  environment,  // https_proxy / http_proxy and no_proxy, lower case first, as curl reads them
};

struct ClientOptions {
  // From the start of sending until the whole body is in; zero: no limit.
  std::chrono::milliseconds total_timeout{30'000};
  // Until the connection stands; zero: libcurl's own limit.
  std::chrono::milliseconds connect_timeout{0};
  std::size_t max_body_bytes = std::size_t{32} << 20;
  BlockingPool* pool = nullptr;  // null: the process-wide pool
  ProxyPolicy proxy = ProxyPolicy::direct;
  // Where ProxyPolicy::environment reads the variables; none: the process's.
  std::optional<quarn_platform::Environment> environment;
  // Sent as User-Agent on every request; empty: no such header.
  std::string user_agent;
  // Certificate authorities (PEM) that TLS peers are verified against, in
  // place of the system store; none: the system store.
  std::optional<std::string> ca_pem;
};

// The streamed mode: the body goes to a handler piece by piece and is never
// kept by the client (max_body_bytes does not apply), also for an error status.
struct StreamHandlers {
  // Once the final head is in (status and headers set); false ends the
  // exchange with Failure::stopped before any of the body is read.
  std::function<bool(const Response& head)> on_head;
  // Each piece of the body as it arrives; false ends the exchange (stopped).
  std::function<bool(std::string_view piece)> on_body;
  // Read about every 100 ms while the exchange runs; true ends it (stopped).
  std::function<bool()> should_stop;
  // Bounds the wait for the head from the start, then each single wait for
  // more bytes (timed_out); zero: none.
  std::chrono::milliseconds idle_timeout{0};
};

class Client {
 public:
  // Fails only when the HTTP library cannot be set up.
  static Result<Client> create(ClientOptions options);

  // Runs one exchange on the blocking pool; never fails as a coroutine,
  // failures are reported in the Response. The awaiting executor must stay
  // alive until the exchange ends (it is bounded by the time-out).
  [[nodiscard]] quarn_core::Async<Response> send(Request request) const;

  // The same exchange on the calling thread; for code that is already on a
  // blocking thread.
  [[nodiscard]] Response send_blocking(const Request& request) const;

  // The streamed exchange on the calling thread, over a connection of its own
  // that is closed at the end. The Response carries the head and the failure;
  // its body stays empty.
  [[nodiscard]] Response send_streaming(const Request& request,
                                        const StreamHandlers& handlers) const;

  [[nodiscard]] const ClientOptions& options() const;

 private:
  struct State;
  explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;  // shared by copies: options and reusable handles
};

}  // namespace quarn_core::http
