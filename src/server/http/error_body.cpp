/*
 * Turns an error, or a status and a message, into a typed reply built from an ErrorBody.
 */
#include "server/http/error_body.hpp"

#include <utility>

#include "server/http/status_of.hpp"
#include "server/http/typed_reply.hpp"

namespace halvane::http {

Response error_reply(const quarn_core::Error& error) {
  return typed_reply(status_of(error), ErrorBody{error.message(), error.details()});
}

// The given list takes the place of the error's own details, which are not read here.
Response error_reply(const quarn_core::Error& error, std::vector<std::string> details) {
  return error_reply(status_of(error), error.message(), std::move(details));
}

Response error_reply(unsigned status, std::string message) {
  return typed_reply(status, ErrorBody{std::move(message), std::nullopt});
}

Response error_reply(unsigned status, std::string message, std::vector<std::string> details) {
  return typed_reply(status, ErrorBody{std::move(message), std::move(details)});
}

}  // namespace halvane::http
