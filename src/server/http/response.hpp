#pragma once
// The reply a handler gives back: a status, header fields and one of four body
// forms (owned bytes, a view of constant bytes sent without copying, a stream of
// chunks, or a WebSocket session that takes over the connection). A viewed
// body may also be held in a sealed file, which the socket then takes by
// reference.

#include "server/http/headers.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace halvane::http {

class BodyStream;
class SealedBody;
class WebSocketSession;

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

class Response {
 public:
  explicit Response(unsigned status = 200) : status_(status) {}

  static Response text(unsigned status, std::string body,
                       std::string_view content_type = kTextPlain);
  // A compact JSON text as the body, "application/json".
  static Response json(unsigned status, std::string body);
  // `data` must outlive the response (constant tables).
  static Response view(unsigned status, std::span<const unsigned char> data,
                       std::string_view content_type);
  // `data` lives as long as `owner`, which the response keeps: bytes shared
  // by many replies.
  static Response view(unsigned status, std::span<const unsigned char> data,
                       std::string_view content_type, std::shared_ptr<const void> owner);
  // As above, and `file` (kept alive by `owner` too) holds the same bytes: the
  // reply sends them from it where the connection can.
  static Response view(unsigned status, std::span<const unsigned char> data,
                       std::string_view content_type, std::shared_ptr<const void> owner,
                       const SealedBody* file);
  // Chunked body pulled from `stream` until it ends or the peer goes away.
  static Response stream(unsigned status, std::shared_ptr<BodyStream> stream);
  // Accepts the WebSocket upgrade and hands the connection to `session`.
  static Response upgrade(std::shared_ptr<WebSocketSession> session);

  [[nodiscard]] unsigned status() const { return status_; }
  void set_status(unsigned s) { status_ = s; }
  [[nodiscard]] HeaderMap& headers() { return headers_; }
  [[nodiscard]] const HeaderMap& headers() const { return headers_; }

  using Payload = std::variant<std::monostate, std::string, std::span<const unsigned char>,
                               std::shared_ptr<BodyStream>, std::shared_ptr<WebSocketSession>>;
  [[nodiscard]] const Payload& payload() const { return payload_; }
  [[nodiscard]] Payload& payload() { return payload_; }
  // The bytes of an owned or viewed body; empty for the other forms.
  [[nodiscard]] std::string_view body_text() const;
  // The file of a viewed body, while the payload is still that view; else null.
  [[nodiscard]] const SealedBody* body_file() const;

 private:
  unsigned status_;
  HeaderMap headers_;
  Payload payload_;
  std::shared_ptr<const void> owner_;  // of a viewed body, when it has one
  const SealedBody* file_ = nullptr;   // the viewed body's bytes again, kept by owner_
};

}  // namespace halvane::http
