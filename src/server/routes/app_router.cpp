#include "server/routes/app_router.hpp"

#include "server/http/error_body.hpp"
#include "server/peer/cross_site.hpp"
#include "server/peer/known_host.hpp"
#include "server/peer/peer.hpp"
#include "server/web/static_handler.hpp"

#include <memory>
#include <string>

namespace halvane::routes {
namespace {

bool under_api(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

}  // namespace

http::Service app_service(std::shared_ptr<const AppState> state, AppRoutes routes) {
  auto api = std::make_shared<const Router>(
      state, routes.api ? std::move(*routes.api) : routes_from(route_table()));
  auto mcp = std::make_shared<const Router>(
      std::move(state), routes.mcp ? std::move(*routes.mcp) : routes_from(mcp_route_table()));
  const web::AssetTable* assets = routes.assets ? routes.assets : &web::ConsoleAssets::table();

  peer::MachineName machine = routes.machine_name ? std::move(routes.machine_name)
                                                  : peer::MachineName(peer::system_host_name);

  // The guards are plain calls ahead of the dispatch: the peer stamp first (it
  // never refuses), then the host name, then the cross-site check.
  return [api, mcp, assets,
          machine = std::move(machine)](http::Request& request) -> quarn_core::Async<http::Response> {
    peer::stamp_peer_ip(request);
    if (auto refusal = peer::unknown_host_refusal(request, machine)) co_return std::move(*refusal);
    if (auto refusal = peer::cross_site_refusal(request)) co_return std::move(*refusal);
    const std::string_view path = request.path();
    if (path == "/mcp") {
      if (auto r = co_await mcp->dispatch(request, path)) co_return std::move(*r);
    } else if (under_api(path)) {
      if (auto r = co_await api->dispatch(request, path.substr(4))) co_return std::move(*r);
      // An unknown API path is an error of the caller, not a console page.
      co_return http::error_reply(
          quarn_core::Error(quarn_core::ErrorKind::not_found, "找不到接口：" + std::string(path)));
    }
    co_return web::static_handler(*assets, request);
  };
}

}  // namespace halvane::routes
