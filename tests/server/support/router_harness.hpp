#pragma once
// An in-process server on 127.0.0.1 (or [::]) with an ephemeral port, and a
// blocking client that speaks raw HTTP/1.1 to it over one connection.

#include "server/routes/router.hpp"
#include "server/http/connection.hpp"
#include "server/http/service.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane_test {

struct HttpReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] bool closes() const;  // the reply announced Connection: close
};

class TestServer {
 public:
  // `dual_stack` listens on [::] with IPv4 mapped in; throws when IPv6 is unavailable.
  explicit TestServer(halvane::http::Service service, bool dual_stack = false);
  // Serves with these connection options (short deadlines, small limits).
  TestServer(halvane::http::Service service, halvane::http::ConnectionOptions options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  TestServer(halvane::http::Service service, halvane::http::ConnectionOptions options,
             bool dual_stack);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

class TestClient {
 public:
  explicit TestClient(std::uint16_t port);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Sends the bytes as they are and reads one reply (no body for a HEAD request).
  HttpReply send_raw(std::string_view bytes, bool head = false);
  // Writes bytes without reading.
  void write(std::string_view bytes);
  // Reads one reply.
  HttpReply read_reply(bool head = false);
  // Reads the interim "100 Continue" line and its blank line.
  std::string read_interim();

  // A request with `Host: 127.0.0.1:<port>` (unless `headers` holds a Host line, or
  // `with_host` is false), Content-Length when there is a body, then `headers`.
  HttpReply request(std::string_view method, std::string_view target,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string_view body = {}, bool with_host = true);

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
};

// A body of `n` bytes with a repeating pattern (so misplaced bytes show).
[[nodiscard]] std::string pattern_body(std::size_t n);

// The raw text of a request with a chunked body cut into 64 KiB chunks.
[[nodiscard]] std::string chunked_request(std::string_view method, std::string_view target,
                                          std::uint16_t port, std::string_view content_type,
                                          std::string_view body);

// The route whose handler has this qualified name (the first of several).
halvane::routes::Route& route_named(std::vector<halvane::routes::Route>& routes, std::string_view name);

}  // namespace halvane_test
