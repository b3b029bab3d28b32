#pragma once
// JSON request bodies, decoded before the handler runs. The checks run in a
// fixed order, the first failure giving the answer: the media type on the
// header alone (415), then the body within the JSON limit (413, or 400 when it
// cannot be read), then the decoding (400 for malformed JSON, 422 for JSON that
// does not fit the record), the cause naming the path of the failing key.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/record/decode_error.hpp"
#include "core/record/read.hpp"
#include "server/http/extract/extracted.hpp"
#include "server/http/async.hpp"
#include "server/http/body.hpp"
#include "server/http/request.hpp"

namespace halvane::http {

// JSON bodies keep this limit even on routes that raise theirs for raw bodies.
inline constexpr std::uint64_t kJsonBodyLimit = http::kDefaultBodyLimit;

// The path, ": " and the message with its position; the path and its ": " are
// left out when the failure concerns the top-level value itself.
[[nodiscard]] std::string decode_cause(const quarn_core::record::RecordDecodeError& e);

// 400 "Failed to parse the request body as JSON: {cause}" for a syntax fault,
// 422 "Failed to deserialize the JSON body into the target type: {cause}" otherwise.
[[nodiscard]] http::Response json_body_rejection(const quarn_core::record::RecordDecodeError& e);

template <class T>
[[nodiscard]] Extracted<T> decode_json_body(std::string_view body) {
  auto r = quarn_core::record::from_text<T>(body);
  if (!r) return std::unexpected(json_body_rejection(r.error()));
  return std::move(*r);
}

// The media-type check, then the whole body within kJsonBodyLimit.
[[nodiscard]] quarn_core::Async<Extracted<std::string>> read_json_body(http::Request& request);

template <class T>
[[nodiscard]] quarn_core::Async<Extracted<T>> extract_json(http::Request& request) {
  auto body = co_await read_json_body(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return decode_json_body<T>(*body);
}

// A request without a Content-Type header carries no body, whatever it sends:
// the handler gets none and uses its defaults. A page in the operator's
// browser can send such a request cross-site without a preflight; it comes
// with an Origin that the cross-site guard refuses before any handler. With
// the header, everything is as for extract_json (an empty body under a JSON
// type is malformed JSON).
template <class T>
[[nodiscard]] quarn_core::Async<Extracted<std::optional<T>>> extract_optional_json(
    http::Request& request) {
  if (!request.headers().contains("Content-Type")) co_return std::optional<T>();
  auto r = co_await extract_json<T>(request);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::optional<T>(std::move(*r));
}

}  // namespace halvane::http
