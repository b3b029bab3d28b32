#pragma once
// POST /api/tags, PUT /api/tags/{name}, DELETE /api/tags/{name} and
// GET /api/tags/{name}/impact: single rows of the tag table, and what deleting
// or renaming one would touch. The three edits call the tag changes
// (server/changes/tag_changes.hpp) once the request is decoded and answer by
// the error's kind; the impact takes no lock.

#include <optional>
#include <string>
#include <type_traits>

#include "core/record/fields.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::tags_api {

// The impact query: `action` "rename" asks for the rename to `to`, any other
// word for the delete.
struct TagImpactQuery {
  std::string action = "delete";
  std::optional<std::string> to{};
};

constexpr auto record_table(std::type_identity<TagImpactQuery>) {
  namespace r = quarn_core::record;
  using R = TagImpactQuery;
  return r::table<R>("TagImpactQuery", r::defaulted("action", &R::action),
                     r::optional("to", &R::to));
}

// 201 with the stored tag (name trimmed); then the collection is woken and
// one pass runs before the answer.
[[nodiscard]] quarn_core::Async<http::Response> create_tag(const AppState& state,
                                                           http::Request& request);
// Replaces the row in place; a new name is carried into every use, and the
// changed files are saved together. One pass runs before the answer.
[[nodiscard]] quarn_core::Async<http::Response> update_tag(const AppState& state,
                                                           http::Request& request);
// Removes a row nothing uses; 409 with the impact otherwise. Wakes nothing.
[[nodiscard]] quarn_core::Async<http::Response> delete_tag(const AppState& state,
                                                           http::Request& request);
// 200 with the impact record, blocked or not; changes nothing.
[[nodiscard]] quarn_core::Async<http::Response> tag_impact(const AppState& state,
                                                           http::Request& request);

}  // namespace halvane::tags_api
