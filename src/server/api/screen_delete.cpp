#include "server/api/screen_delete.hpp"

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <utility>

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

// The status of a failed delete, told apart by its text until errors carry
// a kind: a refused backup is the server's want (503, nothing changed), a
// missing screen 404, anything else the request's fault.
unsigned delete_failure_status(const std::string& message) {
  if (message.starts_with(mcp_plan::kBackupRefused)) return 503;
  return message.find("找不到画面") != std::string::npos ? 404 : 400;
}

http::Async<void> forget_screen(AppState state, std::string id) {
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

http::Async<http::Response> screen_delete_check(const ScreenDeleteServices& services,
                                                AppState state, http::Request& request) {
  const std::string_view id = request.param("id").value_or("");
  auto check = services.impact(state.data_dir, id);
  if (!check) co_return http::error_reply(500, check.error().message());
  if (!*check) co_return http::error_reply(404, fmt::format("找不到画面：{}", id));
  co_return http::typed_reply(**check);
}

http::Async<http::Response> delete_screen(const ScreenDeleteServices& services, AppState state,
                                          http::Request& request) {
  auto query = extract_query<DeleteQuery>(request);
  if (!query) co_return std::move(query.error());
  const std::string id(request.param("id").value_or(""));
  auto deleted = [&]() -> http::Async<quarn_core::Result<mcp_plan::ScreenDeleteResult>> {
    auto guard = co_await state.project_lock->lock();
    co_return services.delete_screen(state, id, query->cleanup_related);
  };
  auto result = co_await deleted();
  if (!result) {
    const std::string& message = result.error().message();
    co_return http::error_reply(delete_failure_status(message), message);
  }
  co_await services.after_delete(state, id);
  co_return http::typed_reply(*result);
}

http::Async<http::Response> screen_delete_check(AppState state, http::Request& request) {
  return screen_delete_check(screen_delete_services(), std::move(state), request);
}

http::Async<http::Response> delete_screen(AppState state, http::Request& request) {
  return delete_screen(screen_delete_services(), std::move(state), request);
}

}  // namespace halvane::api
