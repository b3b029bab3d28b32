/*
 * Puts the batch changes of the tag table behind HTTP. Each handler that takes input reads its
 * JSON body, moves it into the matching call in `changes` and turns the outcome into a reply; the
 * rules for names, formulas and files are left to those calls.
 */
#include "server/tags_api/tag_batch.hpp"

#include <utility>

#include "server/http/extract/json_body.hpp"
#include "server/http/error_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"

namespace halvane::tags_api {

using quarn_core::tag_table::BatchRenameRequest;

quarn_core::Async<http::Response> batch_rename_preview(const AppState& state,
                                                       http::Request& request) {
  auto body = co_await http::extract_json<BatchRenameRequest>(request);
  // A failed extraction already holds a finished response and is returned as it is; an error from
  // the change still has to go through error_reply.
  if (!body) co_return std::move(body.error());
  auto planned = co_await changes::preview_batch_rename(state, std::move(*body));
  if (!planned) co_return http::error_reply(planned.error());
  co_return http::typed_reply(*planned);
}

// Takes the same request type as the preview, so a client can send the body it previewed
// unchanged.
quarn_core::Async<http::Response> batch_rename(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<BatchRenameRequest>(request);
  if (!body) co_return std::move(body.error());
  auto done = co_await changes::batch_rename_tags(state, std::move(*body));
  if (!done) co_return http::error_reply(done.error());
  co_return http::typed_reply(*done);
}

quarn_core::Async<http::Response> batch_create(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<quarn_tags::batch::BatchCreateRequest>(request);
  if (!body) co_return std::move(body.error());
  auto done = co_await changes::batch_create_tags(state, std::move(*body));
  if (!done) co_return http::error_reply(done.error());
  // The status is passed explicitly because rows were created; the other handlers use the overload
  // without one.
  co_return http::typed_reply(201, *done);
}

quarn_core::Async<http::Response> sync_screens(const AppState& state, http::Request& /*request*/) {
  auto done = co_await changes::sync_tags_from_screens(state);
  if (!done) co_return http::error_reply(done.error());
  co_return http::typed_reply(*done);
}

}  // namespace halvane::tags_api
