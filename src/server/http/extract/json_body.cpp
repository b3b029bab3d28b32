/*
 * Checks and reads a JSON request body and words the rejections; a failure comes back as a ready
 * response in the unexpected side.
 */
#include "server/http/extract/json_body.hpp"

#include "server/http/media_type.hpp"

namespace halvane::http {

std::string decode_cause(const quarn_core::record::RecordDecodeError& e) {
  std::string cause = quarn_core::record::path_text(e.path());
  if (!cause.empty()) cause += ": ";
  cause += e.text();
  return cause;
}

http::Response json_body_rejection(const quarn_core::record::RecordDecodeError& e) {
  if (e.is_syntax())
    return http::Response::text(400,
                                "Failed to parse the request body as JSON: " + decode_cause(e));
  return http::Response::text(
      422, "Failed to deserialize the JSON body into the target type: " + decode_cause(e));
}

quarn_core::Async<Extracted<std::string>> read_json_body(http::Request& request) {
  // Looks at the headers alone, so a wrong media type is refused before the body is read here.
  if (auto refusal = http::json_content_type_rejection(request.headers()))
    co_return std::unexpected(std::move(*refusal));
  auto body = co_await request.body().read_all(kJsonBodyLimit);
  // A failed read brings its own response, passed on as it is.
  if (!body) co_return std::unexpected(body.error().response());
  co_return std::move(*body);
}

}  // namespace halvane::http
