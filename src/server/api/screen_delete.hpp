#pragma once
// The screen delete check and the screen delete. The check takes no lock and
// relies on files being replaced whole; the delete holds the project lock for
// its file work only and brings the collection runtime up to date after
// releasing it. Each handler comes over the services in force (the route
// table's) and over given services (which must outlive the call).

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "server/app_state.hpp"
#include "server/http/async.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/mcp_plan/delete_check.hpp"

namespace halvane::api {

struct ScreenDeleteServices {
  std::function<quarn_core::Result<std::optional<mcp_plan::DeleteCheck>>(
      const std::filesystem::path& data_dir, std::string_view id)>
      impact;
  // Called with the project lock held.
  std::function<quarn_core::Result<mcp_plan::ScreenDeleteResult>(
      const AppState& state, std::string_view id, bool cleanup_related)>
      delete_screen;
  // After a successful delete, without the lock: forget the screen's live
  // state and let the collection catch up.
  std::function<quarn_core::Async<void>(AppState state, std::string id)> after_delete;
};

[[nodiscard]] const ScreenDeleteServices& screen_delete_services();

// GET /screens/{id}/delete-check: 200 DeleteCheck, 404 or 500.
quarn_core::Async<http::Response> screen_delete_check(AppState state, http::Request& request);
quarn_core::Async<http::Response> screen_delete_check(const ScreenDeleteServices& services,
                                                AppState state, http::Request& request);

// DELETE /screens/{id}[?cleanup_related=true|false]: 200 ScreenDeleteResult,
// 503 when no backup could be made first (nothing changed), 404 for a missing
// screen, the failure's own status otherwise, with an internal failure answered as 400.
quarn_core::Async<http::Response> delete_screen(AppState state, http::Request& request);
quarn_core::Async<http::Response> delete_screen(const ScreenDeleteServices& services, AppState state,
                                          http::Request& request);

}  // namespace halvane::api
