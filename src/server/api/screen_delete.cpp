#include "server/api/screen_delete.hpp"

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/record/fields.hpp"
#include "core/text/white_space.hpp"
#include "server/api/extract/query.hpp"
#include "server/http/error_body.hpp"
#include "server/http/typed_reply.hpp"
#include "server/mcp_plan/screen_delete.hpp"
#include "server/runtime/async_semaphore.hpp"
#include "server/runtime/collect_now.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/reevaluate_alarms.hpp"
#include "server/runtime/screen_state.hpp"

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

// After a successful delete, without the lock: forget the screen's live
// state, collect once over the screens that remain and evaluate the alarms
// again, so no screen keeps a mark from a device of the deleted one and the
// reply comes after the runtime has caught up.
quarn_core::Async<void> forget_screen(const AppState& state, std::string_view id) {
  runtime::remove_screen_state(*state.runtime, quarn_core::text::trim(id));
  co_await runtime::collect_now(*state.runtime);
  co_await runtime::reevaluate_alarms(*state.runtime);
}

}  // namespace

quarn_core::Async<http::Response> screen_delete_check(const AppState& state,
                                                      http::Request& request) {
  const std::string_view id = request.param("id").value_or("");
  auto check = co_await quarn_core::run_blocking(
      [&] { return mcp_plan::screen_delete_impact(state.data_dir, id); });
  if (!check) co_return http::error_reply(check.error());
  if (!*check)
    co_return http::error_reply(
        quarn_core::Error(quarn_core::ErrorKind::not_found, fmt::format("找不到画面：{}", id)));
  co_return http::typed_reply(**check);
}

quarn_core::Async<http::Response> delete_screen(const AppState& state, http::Request& request) {
  auto query = extract_query<DeleteQuery>(request);
  if (!query) co_return std::move(query.error());
  const std::string id(request.param("id").value_or(""));
  auto deleted = [&]() -> quarn_core::Async<quarn_core::Result<mcp_plan::ScreenDeleteResult>> {
    auto guard = co_await state.project_lock->lock();
    co_return co_await quarn_core::run_blocking(
        [&] { return mcp_plan::delete_screen_with_backup(state, id, query->cleanup_related); });
  };
  auto result = co_await deleted();
  if (!result) {
    // The delete answers its own internal failures (a screen that does not
    // load, a folder that stays, references that cannot be saved) as refused.
    quarn_core::Error& error = result.error();
    if (error.kind() == quarn_core::ErrorKind::internal)
      co_return http::error_reply(
          quarn_core::Error(quarn_core::ErrorKind::invalid_input, error.message()));
    co_return http::error_reply(error);
  }
  co_await forget_screen(state, id);
  co_return http::typed_reply(*result);
}

}  // namespace halvane::api
