// The cross-site refusal over loopback: state-changing requests and WebSocket
// upgrades whose Origin is another host:port than Host get 403 before routing.

#include "fixture_assets.hpp"
#include "router_harness.hpp"

#include "server/api/app_router.hpp"
#include "server/peer/cross_site.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

namespace {

using halvane::http::Async;
using halvane::http::Request;
using halvane::http::Response;

// Sends real requests through app_service and checks that one from a foreign Origin is refused
// before a route handler runs. app() keeps the program's route table but swaps every handler for
// one that raises g_handled and answers 200, so an unchanged count proves that nothing was
// handled. The counter is shared by the tests, so each compares it with a value read just before
// its request and not with a fixed number. The last test calls same_origin directly.
std::atomic<int> g_handled{0};

halvane::http::Service app() {
  auto routes = halvane::api::routes_from(halvane::api::route_table());
  // By reference, so the handlers in routes itself are replaced; a copy would leave the program's
  // own in place.
  for (auto& r : routes) {
    r.handler = [](halvane::AppState, Request&) -> Async<Response> {
      ++g_handled;
      co_return Response::text(200, "handled");
    };
  }
  // An empty state is enough, because the replaced handlers never look at it.
  return halvane::api::app_service({}, {.api = std::move(routes),
                                        .mcp = std::nullopt,
                                        .assets = &halvane_test::fixture_console_assets});
}

TEST(CrossSite, Table) {
  halvane_test::TestServer server(app());
  // The port is known only once the server runs, so the matching Host is put together here.
  const std::string here = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string method, path;
    // No value means that the header is not sent, which is a different case from an empty one.
    std::optional<std::string> origin, host;
    unsigned status;
  };
  const Case cases[] = {
      {"POST", "/api/tags", "http://evil.example", here, 403},
      {"PUT", "/api/tags/x", "http://evil.example", here, 403},
      {"PATCH", "/api/tags/x", "http://evil.example", here, 403},
      {"DELETE", "/api/tags/x", "http://evil.example", here, 403},
      {"POST", "/mcp", "http://evil.example", here, 403},
      {"POST", "/anything", "http://evil.example", here, 403},
      {"POST", "/api/tags", "http://" + here, here, 200},
      {"POST", "/api/tags", "https://" + here, here, 200},
      {"POST", "/api/tags", "http://LOCALHOST", "localhost:80", 200},
      {"POST", "/api/tags", "http://localhost:80", "LocalHost", 200},
      {"POST", "/api/tags", "http://[::1]:8620", "[::1]:8620", 200},
      {"POST", "/api/tags", "http://127.0.0.1:1", here, 403},        // another port
      {"POST", "/api/tags", "http://localhost", here, 403},          // another host name
      {"POST", "/api/tags", "https://127.0.0.1", "127.0.0.1", 403},  // 443 is not 80
      {"POST", "/api/tags", "http://" + here + "/", here, 403},      // not an origin
      {"DELETE", "/api/tags/x", "null", here, 403},
      {"POST", "/api/tags", "http://" + here, std::nullopt, 403},  // no Host to compare
      {"GET", "/api/tags", "http://evil.example", here, 200},
      {"HEAD", "/api/tags", "http://evil.example", here, 200},
      {"POST", "/api/tags", std::nullopt, here, 200},
      {"POST", "/api/tags", std::nullopt, std::nullopt, 200},
  };
  halvane_test::TestClient client(server.port());
  for (const Case& c : cases) {
    const std::string what = c.method + " " + c.path + " Origin " + c.origin.value_or("<none>") +
                             " Host " + c.host.value_or("<none>");
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    if (c.host) headers.emplace_back("Host", *c.host);
    // Read for each row, since the allowed rows raise the counter.
    const int before = g_handled;
    const auto r = client.request(c.method, c.path, headers, {}, false);
    EXPECT_EQ(r.status, c.status) << what;
    // The 403 rows all carry an Origin, so it may be dereferenced here. The text quotes it as
    // sent: the value null gives 跨站请求被拒绝：null.
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"跨站请求被拒绝：" + *c.origin + "\"}") << what;
      EXPECT_EQ(g_handled, before) << what;
    }
  }
}

// A WebSocket handshake is a GET, which the table above lets through from a foreign Origin, so an
// upgrade needs a check of its own. A 403 instead of 101 means that the connection never switched
// protocols.
TEST(CrossSite, ForeignWebSocketUpgradeIsRefusedBeforeSwitching) {
  halvane_test::TestServer server(app());
  halvane_test::TestClient client(server.port());
  const int before = g_handled;
  const auto r = client.request("GET", "/api/ws/screens/s1",
                                {{"Origin", "http://evil.example"},
                                 {"Connection", "Upgrade"},
                                 {"Upgrade", "websocket"},
                                 {"Sec-WebSocket-Version", "13"},
                                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "{\"error\":\"跨站请求被拒绝：http://evil.example\"}");
  EXPECT_EQ(g_handled, before);
}

// Input that is not an origin or not a valid Host must give false and not fall back to a default:
// h:abc is not read as h on port 80.
TEST(CrossSite, OriginComparison) {
  using halvane::peer::same_origin;
  EXPECT_TRUE(same_origin("http://Example.COM:8080", "example.com:8080"));
  EXPECT_TRUE(same_origin("https://h:443", "h:443"));
  // A Host without a port stands for 80, so 8080 does not match.
  EXPECT_FALSE(same_origin("http://h:8080", "h"));
  EXPECT_FALSE(same_origin("http://user@h", "h"));
  EXPECT_FALSE(same_origin("http://h?x", "h"));
  // Two empty hosts do not count as equal.
  EXPECT_FALSE(same_origin("file://", ""));
  EXPECT_FALSE(same_origin("ftp://h", "h:80"));
  EXPECT_FALSE(same_origin("http://h", "h:abc"));
}

}  // namespace
