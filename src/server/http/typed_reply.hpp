#pragma once
// The one way a handler turns a record into its JSON reply: compact text
// written once into a buffer that starts small and grows, sent with status 200
// and "application/json". Error replies are built the same way with the
// status the handler chooses.
//
// A record with a field table is written through its table and cannot fail. A
// body assembled by hand (several members, a tree completed by the handler)
// writes itself through an ADL-found
//   quarn_core::Status write_reply_body(quarn_core::json::Emitter&, const T&);
// and may report a failure, which turns into a 500 plain-text reply.

#include <concepts>
#include <cstddef>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/json/emitter.hpp"
#include "core/record/write.hpp"
#include "server/http/response.hpp"

namespace halvane::http {

// Most replies fit; larger ones grow the buffer as they are written.
inline constexpr std::size_t kReplyBufferStart = 128;

template <class T>
concept WritesItself = requires(quarn_core::json::Emitter& e, const T& v) {
  { write_reply_body(e, v) } -> std::same_as<quarn_core::Status>;
};

template <class T>
[[nodiscard]] quarn_core::Status write_body(quarn_core::json::Emitter& e, const T& body) {
  if constexpr (WritesItself<T>) {
    return write_reply_body(e, body);
  } else {
    quarn_core::record::write(e, body);
    return {};
  }
}

// Status 500, "text/plain; charset=utf-8", the failure's message as the body.
[[nodiscard]] Response unwritable_body(const quarn_core::Error& failure);

// The compact body with `status` (200 for a record, the handler's choice for
// an error), or the 500 text reply when the body cannot be written: a failed
// write is the server's fault whatever the handler meant to answer.
template <class T>
[[nodiscard]] Response typed_reply(unsigned status, const T& body) {
  std::string buffer;
  buffer.reserve(kReplyBufferStart);
  quarn_core::json::Emitter e(quarn_core::json::Style::compact, std::move(buffer));
  if (auto written = write_body(e, body); !written) return unwritable_body(written.error());
  return Response::json(status, std::move(e).take());
}

template <class T>
[[nodiscard]] Response typed_reply(const T& body) {
  return typed_reply(200, body);
}

}  // namespace halvane::http
