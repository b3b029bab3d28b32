#pragma once
// The whole HTTP surface: /mcp, the API table under /api, the console for every
// other path, behind the peer stamping, the host-name check and the cross-site check.

#include "server/routes/router.hpp"
#include "server/app_state.hpp"
#include "server/http/service.hpp"
#include "server/peer/known_host.hpp"
#include "server/web/console_assets.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace halvane::routes {

struct AppRoutes {
  // The API table below /api; the real one when none.
  std::optional<std::vector<Route>> api;
  // The routes of /mcp; the real ones when none.
  std::optional<std::vector<Route>> mcp;
  // The console files; the embedded console when null.
  const web::AssetTable* assets = nullptr;
  // This machine's host name, a name `Host` may carry; gethostname() when empty.
  peer::MachineName machine_name = {};
};

// The service shares `state` with its routers; it must be complete.
[[nodiscard]] http::Service app_service(std::shared_ptr<const AppState> state,
                                        AppRoutes routes = {});

}  // namespace halvane::routes
