// The plugin host start-up builds: it reads the plugin folders of the data
// directory, and what its records hold reaches the MCP catalogue and the
// channel protocol list over the real router on loopback.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/clock.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/app_state.hpp"
#include "server/routes/app_router.hpp"
#include "support/app/make_app_state.hpp"
#include "support/plugins/plugin_folders.hpp"
#include "support/temp_dir.hpp"
#include "server/support/router_harness.hpp"

namespace {

// Follows one plugin manifest from disk to two answers of the server: the MCP tool list and the
// channel protocol list. The manifest has to be written before the state is made, which reads it,
// and the record marked as running before the requests go out. The test supplies the running
// plugin's tools itself.
constexpr std::string_view kDemo =
    R"({"id":"demo","name":"演示","description":"d","version":"1.0.0","run":{"command":"x"},)"
    R"("tools":["read_x","probe","read"],"provides":{"driver":{"protocol":"demo_bus","probe":"probe",)"
    R"("read":"read","protocol_meta":{"protocol":"demo_bus","display_name":"演示总线"}}}})";

TEST(PluginHostWiring, TheStartUpHostServesItsLoansAndDrivers) {
  halvane_test::TempDir dir;
  dir.write("data/plugins/demo/plugin.json", kDemo);
  const auto state = halvane_test::make_app_state(dir);
  // Has to stop the test on failure, since the record of "demo" is dereferenced below.
  ASSERT_TRUE(state->plugins->records().is_installed("demo"));
  EXPECT_EQ(state->plugins->app_version(), "0.2.0");
  // Of the manifest's three tools only two are given here, and only read_x carries the read-only
  // hint.
  halvane_test::mark_running(
      *state->plugins->records().rt("demo"),
      {halvane_test::json_of(R"({"name":"read_x","annotations":{"readOnlyHint":true}})"),
       halvane_test::json_of(R"({"name":"probe"})")},
      quarn_core::system_clock());

  halvane_test::TestServer server(halvane::routes::app_service(state));
  halvane_test::TestClient client(server.port());
  const auto listed = client.request("POST", "/mcp", {{"Content-Type", "application/json"}},
                                     R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  std::vector<std::string> plugin_tools;
  const auto catalogue = nlohmann::json::parse(listed.body);
  for (const auto& t : catalogue["result"]["tools"]) {
    const std::string name = t["name"];
    // The server's own tools are left out, so adding one does not break the test.
    if (name.starts_with("plugin__")) plugin_tools.push_back(name);
  }
  // probe is given as a tool too, yet must not be listed: the manifest names it as the driver's
  // probe, and it has no read-only hint.
  EXPECT_EQ(plugin_tools, (std::vector<std::string>{"plugin__demo__read_x"}));

  halvane_test::TestClient channels(server.port());
  const auto reply = channels.request("GET", "/api/channels");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  std::vector<std::string> protocols;
  const auto body = nlohmann::json::parse(reply.body);
  for (const auto& p : body["protocols"])
    protocols.push_back(p["protocol"].get<std::string>());
  // The order counts as well: the plugin's protocol comes after the other two.
  EXPECT_EQ(protocols, (std::vector<std::string>{"sim", "ulto", "demo_bus"}));
}

}  // namespace
