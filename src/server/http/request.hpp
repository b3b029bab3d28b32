#pragma once
// A request as handlers see it: the start line, the header fields, the peer of
// its connection, the path captures of the matched route and the lazily read body.

#include "core/async/async.hpp"
#include "server/http/body.hpp"
#include "server/http/headers.hpp"
#include "server/http/method.hpp"
#include "core/net/socket_address.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane::http {

// Percent-decoded captures of the matched route, by name.
class PathParams {
 public:
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  void add(std::string name, std::string value);
  void clear() { items_.clear(); }
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& items() const {
    return items_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

class Request {
 public:
  Request() = default;
  Request(std::string method, std::string target, HeaderMap headers = {});

  [[nodiscard]] Method method() const { return method_; }
  [[nodiscard]] std::string_view method_text() const { return method_text_; }
  [[nodiscard]] std::string_view target() const { return target_; }
  // The path of the target, without the query (raw, still percent-encoded).
  [[nodiscard]] std::string_view path() const;
  // The query after "?", none without a "?".
  [[nodiscard]] std::optional<std::string_view> query() const;

  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  [[nodiscard]] unsigned version() const { return version_; }
  void set_version(unsigned v) { version_ = v; }

  [[nodiscard]] HeaderMap& headers() { return headers_; }
  [[nodiscard]] const HeaderMap& headers() const { return headers_; }

  // The remote address of the connection the request came on.
  [[nodiscard]] const std::optional<quarn_core::net::SocketAddress>& peer() const { return peer_; }
  void set_peer(std::optional<quarn_core::net::SocketAddress> peer) { peer_ = peer; }

  [[nodiscard]] PathParams& params() { return params_; }
  [[nodiscard]] const PathParams& params() const { return params_; }
  [[nodiscard]] std::optional<std::string_view> param(std::string_view name) const {
    return params_.get(name);
  }

  // Completes once the peer has closed the connection the request came on,
  // for a handler whose work is wasted when nobody waits for the reply; only
  // while the handler runs, after it has read the body. Empty for a request
  // made without a connection.
  using CloseWatch = std::function<quarn_core::Async<void>()>;
  [[nodiscard]] const CloseWatch& close_watch() const { return close_watch_; }
  void set_close_watch(CloseWatch watch) { close_watch_ = std::move(watch); }

  [[nodiscard]] Body& body() { return body_; }
  [[nodiscard]] const Body& body() const { return body_; }
  void set_body(Body body) { body_ = std::move(body); }

 private:
  Method method_ = Method::get;
  std::string method_text_ = "GET";
  std::string target_ = "/";
  // Where the path lies in target_ (offsets, so copies stay valid).
  std::size_t path_begin_ = 0;
  std::size_t path_end_ = 1;
  std::size_t query_at_ = std::string::npos;
  unsigned version_ = 11;
  HeaderMap headers_;
  std::optional<quarn_core::net::SocketAddress> peer_;
  PathParams params_;
  Body body_;
  CloseWatch close_watch_;

  void split_target();
};

}  // namespace halvane::http
