// The cross-site refusal over loopback: state-changing requests and WebSocket
// upgrades whose Origin is another host:port than Host get 403 before routing.

#include "server/support/fixture_assets.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"

#include "server/routes/app_router.hpp"
#include "server/peer/cross_site.hpp"
#include "server/peer/known_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

namespace {

using quarn_core::Async;
using halvane::http::Request;
using halvane::http::Response;

// Shared by the tests below and never reset, so a test reads it just before a request and compares
// afterwards instead of expecting a fixed number. It is atomic so that a handler may raise it from
// a thread other than the test's.
std::atomic<int> g_handled{0};

// Takes the real route table but swaps in a counting handler, so a 200 means the request passed
// the refusals and matched a route, and a changed count means a handler ran. The default null
// machine name suits tests whose Host values are addresses or localhost.
halvane::http::Service app(halvane::peer::MachineName machine = nullptr) {
  auto routes = halvane::routes::routes_from(halvane::routes::route_table());
  for (auto& r : routes) {
    r.handler = [](const halvane::AppState&, Request&) -> Async<Response> {
      ++g_handled;
      co_return Response::text(200, "handled");
    };
  }
  // The routes and the name callback are moved in, while the assets are passed by address and must
  // outlive the service.
  return halvane::routes::app_service(halvane_test::routing_state(),
                                   {.api = std::move(routes),
                                    .mcp = std::nullopt,
                                    .assets = &halvane_test::fixture_console_assets,
                                    .machine_name = std::move(machine)});
}

TEST(CrossSite, Table) {
  halvane_test::TestServer server(app());
  // The port is known only once the server is up, so the matching Host value has to be built at
  // run time.
  const std::string here = "127.0.0.1:" + std::to_string(server.port());
  // An empty optional means the header is left out of the request, which differs from sending it
  // with an empty value.
  struct Case {
    std::string method, path;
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
      {"POST", "/api/tags", "http://" + here, std::nullopt, 400},  // HTTP/1.1 needs a Host
      {"GET", "/api/tags", "http://evil.example", here, 200},
      {"HEAD", "/api/tags", "http://evil.example", here, 200},
      {"POST", "/api/tags", std::nullopt, here, 200},
      {"POST", "/api/tags", std::nullopt, std::nullopt, 400},
  };
  for (const Case& c : cases) {
    halvane_test::TestClient client(server.port());  // a 400 closes the connection
    const std::string what = c.method + " " + c.path + " Origin " + c.origin.value_or("<none>") +
                             " Host " + c.host.value_or("<none>");
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    if (c.host) headers.emplace_back("Host", *c.host);
    // Read again for each row, because the earlier 200 rows have already raised the counter.
    const int before = g_handled;
    const auto r = client.request(c.method, c.path, headers, {}, false);
    EXPECT_EQ(r.status, c.status) << what;
    // Any row expecting 403 must carry an Origin, since the expected body is built by
    // dereferencing it.
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"跨站请求被拒绝：" + *c.origin + "\"}") << what;
      // The status alone could also come from a handler; an unchanged count shows that none ran.
      EXPECT_EQ(g_handled, before) << what;
    }
  }
}

TEST(CrossSite, ForeignWebSocketUpgradeIsRefusedBeforeSwitching) {
  halvane_test::TestServer server(app());
  halvane_test::TestClient client(server.port());
  const int before = g_handled;
  // A plain GET with this Origin passes in the table above, so the upgrade headers are what bring
  // the check into play. The refusal must be an ordinary HTTP reply, as a browser does not apply
  // its same-origin read rule to an opened WebSocket.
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

// A rebinding page sends its own name as Host and Origin, which passes the
// origin comparison; the name itself is refused before routing.
TEST(KnownHost, ForeignNamesAreRefusedBeforeRouting) {
  // The mixed-case name lets the rows below check that case is ignored on both sides: "plant-pc"
  // and "PLANT-PC.local" both match it.
  halvane_test::TestServer server(app([] { return std::string("Plant-PC"); }));
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string method, path, host;
    bool origin;  // Origin names the same host
    unsigned status;
  };
  const Case cases[] = {
      {"DELETE", "/api/screens/s1", "evil.example:" + port, true, 403},
      {"GET", "/api/health", "evil.example", false, 403},
      {"POST", "/mcp", "rebind.attacker.test:" + port, true, 403},
      {"GET", "/", "evil.example", false, 403},  // a console page too
      {"GET", "/api/health", "plant-pc:" + port, false, 200},
      {"DELETE", "/api/screens/s1", "PLANT-PC.local:" + port, true, 200},
      {"GET", "/api/health", "plant-pc.local.", false, 200},
      {"GET", "/api/health", "plant-pc.lan", false, 403},
      {"GET", "/api/health", "10.0.0.7:" + port, false, 200},
  };
  // One client can serve all rows, as none of them expects the 400 that closes the connection.
  halvane_test::TestClient client(server.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " Host " + c.host);
    std::vector<std::pair<std::string, std::string>> headers{{"Host", c.host}};
    // The Origin repeats the Host with its port, so the cross-site comparison passes and a 403 can
    // come only from the name check.
    if (c.origin) headers.emplace_back("Origin", "http://" + c.host);
    const int before = g_handled;
    const auto r = client.request(c.method, c.path, headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"拒绝未知主机名的请求：" + c.host + "\"}");
      EXPECT_EQ(g_handled, before);
    }
  }
}

TEST(KnownHost, HostValues) {
  using halvane::peer::is_known_host;
  // The machine name passed below is "box.local", yet plain "box" is known too, so the suffix is
  // optional on either side. An empty port after the colon is accepted, while 123456 is above the
  // highest port, 65535.
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8620", true},
      {"192.168.1.20:80", true},
      {"[::1]:8620", true},
      {"[fe80::1]", true},
      {"[::ffff:10.0.0.1]:1", true},
      {"localhost", true},
      {"LOCALHOST:8620", true},
      {"localhost.", true},
      {"localhost:", true},
      {"box", true},
      {"BOX.local:8620", true},
      {"::1", false},             // IPv6 needs brackets
      {"[127.0.0.1]", false},     // and IPv4 none
      {"127.1", false},           // not an address literal, so a name
      {"localhost:http", false},  // not a port
      {"localhost:123456", false},
      {"user@localhost", false},
      {"localhost.evil.example", false},
      {"box.lan", false},
      {"evil.example", false},
      {"", false},
  };
  for (const auto& [host, known] : cases) {
    EXPECT_EQ(is_known_host(host, "box.local"), known) << host;
  }
  // The same host passes in the loop above; an empty machine name must not act as a wildcard.
  EXPECT_FALSE(is_known_host("box", ""));  // no machine name known
}

TEST(CrossSite, OriginComparison) {
  using halvane::peer::same_origin;
  // The Origin value comes first and the Host value second; the two are parsed differently, so the
  // order matters.
  EXPECT_TRUE(same_origin("http://Example.COM:8080", "example.com:8080"));
  EXPECT_TRUE(same_origin("https://h:443", "h:443"));
  // A Host without a port counts as port 80, which differs from 8080.
  EXPECT_FALSE(same_origin("http://h:8080", "h"));
  // An Origin holds a scheme, a host and an optional port, so user information or a query makes it
  // invalid even when the host part matches.
  EXPECT_FALSE(same_origin("http://user@h", "h"));
  EXPECT_FALSE(same_origin("http://h?x", "h"));
  // Both hosts are empty here, and two empty values must not count as a match.
  EXPECT_FALSE(same_origin("file://", ""));
  // The Host spells out port 80, yet a scheme other than http or https is still refused.
  EXPECT_FALSE(same_origin("ftp://h", "h:80"));
  EXPECT_FALSE(same_origin("http://h", "h:abc"));
}

}  // namespace
