#include "server/api/screen_delete.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/record/fields.hpp"
#include "server/http/extract/query.hpp"
#include "server/changes/screen_changes.hpp"
#include "server/http/error_body.hpp"
#include "server/http/typed_reply.hpp"
#include "server/changes/screen_delete.hpp"

namespace halvane::api {
namespace {

struct DeleteQuery {
  bool cleanup_related = false;
};

constexpr auto record_table(std::type_identity<DeleteQuery>) {
  namespace r = quarn_core::record;
  return r::table<DeleteQuery>("DeleteQuery",
                               r::defaulted("cleanup_related", &DeleteQuery::cleanup_related));
}

}  // namespace

quarn_core::Async<http::Response> screen_delete_check(const AppState& state,
                                                      http::Request& request) {
  const std::string_view id = request.param("id").value_or("");
  auto check = co_await quarn_core::run_blocking(
      [&] { return changes::screen_delete_impact(state.data_dir, id); });
  if (!check) co_return http::error_reply(check.error());
  co_return http::typed_reply(*check);
}

quarn_core::Async<http::Response> delete_screen(const AppState& state, http::Request& request) {
  auto query = extract_query<DeleteQuery>(request);
  if (!query) co_return std::move(query.error());
  // Named before the call: a braced temporary in a co_await argument is
  // destroyed twice by this compiler.
  changes::ScreenDeleteRequest asked{.id = std::string(request.param("id").value_or("")),
                                     .cleanup_related = query->cleanup_related};
  auto deleted = co_await changes::delete_screen(state, std::move(asked));
  // A missing screen by its kind; every other failure refuses the delete as
  // asked (a fixed status), the screen's files unread or unchanged.
  if (!deleted && deleted.error().kind() == quarn_core::ErrorKind::not_found)
    co_return http::error_reply(deleted.error());
  if (!deleted) co_return http::error_reply(400, deleted.error().message());
  co_return http::typed_reply(*deleted);
}

}  // namespace halvane::api
