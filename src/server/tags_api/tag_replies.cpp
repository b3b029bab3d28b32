/*
 * Builds the tag endpoints' failure replies from an error and a body the caller has partly filled.
 */
#include "server/tags_api/tag_replies.hpp"

#include <utility>

#include "server/http/status_of.hpp"
#include "server/http/typed_reply.hpp"

namespace halvane::tags_api {

// Overwrites any `error` text already in the body.
http::Response failure_reply(const quarn_core::Error& error, ImportResult body) {
  body.error = error.message();
  return http::typed_reply(http::status_of(error), body);
}

}  // namespace halvane::tags_api
