/*
 * Handles the requests that concern a single tag: creating, updating and deleting it, and asking
 * what a change would touch. The tag's current name comes from the path and the new definition
 * from the JSON body, so an update can rename. The work is done in `changes`; the code here shapes
 * the input and picks the reply, with a refused deletion as the special case.
 */
#include "server/tags_api/tag_edit.hpp"

#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/extract/query.hpp"
#include "server/changes/tag_changes.hpp"
#include "server/http/error_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/tags_api/tag_replies.hpp"

namespace halvane::tags_api {
namespace {

// A missing parameter becomes an empty name, which the change then has to judge. The result is an
// own string, independent of the request.
std::string path_name(const http::Request& request) {
  return std::string(request.param("name").value_or(""));
}

}  // namespace

quarn_core::Async<http::Response> create_tag(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<TagDef>(request);
  if (!body) co_return std::move(body.error());
  auto stored = co_await changes::create_tag(state, std::move(*body));
  if (!stored) co_return http::error_reply(stored.error());
  co_return http::typed_reply(201, TagSaveResult{.tag = std::move(*stored)});
}

quarn_core::Async<http::Response> update_tag(const AppState& state, http::Request& request) {
  // The old name travels beside the new definition: path "A" with a body named "B" asks for a
  // rename, equal names for a plain update.
  std::string old_name = path_name(request);
  auto body = co_await http::extract_json<TagDef>(request);
  if (!body) co_return std::move(body.error());
  // Built before the call: a braced temporary inside co_await is destroyed twice by GCC 12.
  changes::TagUpdateRequest update{.old_name = std::move(old_name), .tag = std::move(*body)};
  auto done = co_await changes::update_tag(state, std::move(update));
  if (!done) co_return http::error_reply(done.error());
  co_return http::typed_reply(TagSaveResult{.tag = std::move(done->tag),
                                            .touched_screens = std::move(done->touched_screens),
                                            .touched_alarms = done->touched_rules});
}

quarn_core::Async<http::Response> delete_tag(const AppState& state, http::Request& request) {
  auto done = co_await changes::delete_tag(state, path_name(request));
  if (!done) co_return http::error_reply(done.error());
  // A blocked deletion is not an error of the call: it succeeds with `deleted` false and the
  // impact that explains why.
  if (!done->deleted) {
    // The reason has to be copied into the error before the next line moves the impact into the
    // reply body.
    const quarn_core::Error blocked(quarn_core::ErrorKind::conflict, done->impact.reason);
    co_return failure_reply(blocked, ImportResult{.impact = std::move(done->impact)});
  }
  co_return http::typed_reply(done->impact);
}

quarn_core::Async<http::Response> tag_impact(const AppState& state, http::Request& request) {
  auto query = http::extract_query<TagImpactQuery>(request);
  if (!query) co_return std::move(query.error());
  std::optional<std::string> rename_to;
  // An empty optional means the question is not about renaming. A rename without a target passes
  // an empty string instead, so it is still treated as a rename and not mistaken for the other
  // case.
  if (query->action == "rename") rename_to = query->to.value_or("");
  auto impact = co_await changes::tag_impact(state, path_name(request), std::move(rename_to));
  if (!impact) co_return http::error_reply(impact.error());
  co_return http::typed_reply(*impact);
}

}  // namespace halvane::tags_api
