#include "server/http/error_body.hpp"

#include <utility>

#include "server/http/typed_reply.hpp"

namespace halvane::http {

Response error_reply(unsigned status, std::string message) {
  return typed_reply(status, ErrorBody{std::move(message), std::nullopt});
}

Response error_reply(unsigned status, std::string message, std::vector<std::string> details) {
  return typed_reply(status, ErrorBody{std::move(message), std::move(details)});
}

}  // namespace halvane::http
