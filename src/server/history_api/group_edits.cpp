// The three group routes of project/history.json: each decodes its request,
// then makes one call of its change operation.

#include <utility>

#include "server/http/extract/json_body.hpp"
#include "server/app_state.hpp"
#include "server/changes/history_changes.hpp"
#include "server/history_api/history_api.hpp"
#include "server/http/error_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"

namespace halvane::history_api {
namespace {

// Copies the route parameter into an owned string that can be moved into the change call. A
// missing parameter becomes an empty id, which is passed on for the change operation to judge.
std::string path_id(const http::Request& request) {
  return std::string(request.param("id").value_or(""));
}

}  // namespace

// Unlike the other two routes, success answers 201, with the group as the change operation
// returned it and not as the body held it.
quarn_core::Async<http::Response> create_group(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<HistoryGroup>(request);
  // A decoding failure already holds a finished response and is returned as it is; a failure of
  // the change holds an Error and needs error_reply.
  if (!body) co_return std::move(body.error());
  auto created = co_await changes::create_history_group(state, std::move(*body));
  if (!created) co_return http::error_reply(created.error());
  co_return http::typed_reply(201, *created);
}

quarn_core::Async<http::Response> update_group(const AppState& state, http::Request& request) {
  std::string id = path_id(request);
  auto body = co_await http::extract_json<HistoryGroup>(request);
  if (!body) co_return std::move(body.error());
  // The id from the path and the decoded group go on as separate arguments; this handler does not
  // compare them.
  auto updated = co_await changes::update_history_group(state, std::move(id), std::move(*body));
  if (!updated) co_return http::error_reply(updated.error());
  co_return http::typed_reply(*updated);
}

// Reads no body: the path id alone selects the group.
quarn_core::Async<http::Response> delete_group(const AppState& state, http::Request& request) {
  std::string id = path_id(request);
  auto removed = co_await changes::delete_history_group(state, std::move(id));
  if (!removed) co_return http::error_reply(removed.error());
  co_return http::typed_reply(*removed);
}

}  // namespace halvane::history_api
