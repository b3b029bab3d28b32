/*
 * Turns a failed body write into the reply sent in its place.
 */
#include "server/http/typed_reply.hpp"

#include <string>

namespace halvane::http {

Response unwritable_body(const quarn_core::Error& failure) {
  return Response::text(500, std::string(failure.message()), kTextPlain);
}

}  // namespace halvane::http
