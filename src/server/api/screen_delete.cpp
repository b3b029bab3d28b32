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
#include "server/runtime/collect_runtime.hpp"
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

// No backup packages can be made yet, so every delete is refused: without a
// backup it could not be undone.
quarn_core::Result<std::filesystem::path> no_backup(const std::filesystem::path& /*data_dir*/) {
  return quarn_core::fail("备份功能不可用");
}

quarn_core::Async<void> forget_screen(AppState state, std::string id) {
  if (!state.runtime) co_return;
  runtime::remove_screen_state(*state.runtime, quarn_core::text::trim(id));
  // Wakes the collection loop so it reloads the screen list at once.
  state.runtime->wake.notify();
}

}  // namespace

const ScreenDeleteServices& screen_delete_services() {
  static const ScreenDeleteServices services{
      .impact = [](const std::filesystem::path& data_dir,
                   std::string_view id) { return mcp_plan::screen_delete_impact(data_dir, id); },
      .delete_screen =
          [](const AppState& state, std::string_view id, bool cleanup_related) {
            return mcp_plan::delete_screen_with_backup(state, id, cleanup_related, &no_backup);
          },
      .after_delete = &forget_screen,
  };
  return services;
}

quarn_core::Async<http::Response> screen_delete_check(const ScreenDeleteServices& services,
                                                AppState state, http::Request& request) {
  const std::string_view id = request.param("id").value_or("");
  auto check =
      co_await quarn_core::run_blocking([&] { return services.impact(state.data_dir, id); });
  if (!check) co_return http::error_reply(check.error());
  if (!*check)
    co_return http::error_reply(
        quarn_core::Error(quarn_core::ErrorKind::not_found, fmt::format("找不到画面：{}", id)));
  co_return http::typed_reply(**check);
}

quarn_core::Async<http::Response> delete_screen(const ScreenDeleteServices& services, AppState state,
                                          http::Request& request) {
  auto query = extract_query<DeleteQuery>(request);
  if (!query) co_return std::move(query.error());
  const std::string id(request.param("id").value_or(""));
  auto deleted = [&]() -> quarn_core::Async<quarn_core::Result<mcp_plan::ScreenDeleteResult>> {
    auto guard = co_await state.project_lock->lock();
    co_return co_await quarn_core::run_blocking(
        [&] { return services.delete_screen(state, id, query->cleanup_related); });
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
  co_await services.after_delete(state, id);
  co_return http::typed_reply(*result);
}

quarn_core::Async<http::Response> screen_delete_check(AppState state, http::Request& request) {
  return screen_delete_check(screen_delete_services(), std::move(state), request);
}

quarn_core::Async<http::Response> delete_screen(AppState state, http::Request& request) {
  return delete_screen(screen_delete_services(), std::move(state), request);
}

}  // namespace halvane::api
