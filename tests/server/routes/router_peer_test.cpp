// Peer stamping over real connections: forged headers go, the connection's own
// address comes in, IPv4-mapped addresses are written as IPv4.

#include "server/support/fixture_assets.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"

#include "server/routes/app_router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using quarn_core::Async;
using halvane::http::Request;
using halvane::http::Response;

// /api/health answers with every value of the peer header it received.
halvane::http::Service echo_peer_app() {
  auto routes = halvane::routes::routes_from(halvane::routes::route_table());
  // The route is looked up by handler name, not by path. The other routes keep the handlers they
  // got from the table.
  halvane_test::route_named(routes, "halvane::api::health").handler =
      [](const halvane::AppState&, Request& req) -> Async<Response> {
    std::string out;
    for (const auto v : req.headers().all("x-quarn-peer-ip")) out += std::string(v) + ";";
    co_return Response::text(200, out);
  };
  return halvane::routes::app_service(halvane_test::routing_state(),
                                   {.api = std::move(routes),
                                    .mcp = std::nullopt,
                                    .assets = &halvane_test::fixture_console_assets});
}

TEST(PeerStamping, ForgedValuesAreReplacedByTheRealPeer) {
  halvane_test::TestServer server(echo_peer_app());
  halvane_test::TestClient client(server.port());
  // Header names ignore case, so both spellings name the same header and both values must go.
  const auto r = client.request("GET", "/api/health",
                                {{"x-quarn-peer-ip", "10.0.0.1"}, {"X-Quarn-Peer-IP", "10.0.0.1"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "127.0.0.1;");
}

TEST(PeerStamping, DualStackListenerStampsIpv4) {
  // Held by pointer because construction may throw inside the try block while the server must live
  // on after it.
  std::unique_ptr<halvane_test::TestServer> server;
  try {
    server = std::make_unique<halvane_test::TestServer>(echo_peer_app(), true);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 listener here: " << e.what();
  }
  halvane_test::TestClient client(server->port());
  EXPECT_EQ(client.request("GET", "/api/health").body, "127.0.0.1;");
}

}  // namespace
