// The real halvane-bin listening on every address: a caller whose Host names
// a LAN address is remote. The connection itself stays on loopback; the
// known-host rule lets the IP literal through and the local rule refuses it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <csignal>
#include <memory>
#include <string>

#include "server/plugins_api/remote_change.hpp"
#include "server/support/router_harness.hpp"
#include "support/running_process.hpp"
#include "support/served_program.hpp"
#include "support/temp_dir.hpp"
#include "server/support/error_body.hpp"

namespace {

using halvane_test::error_body;

using namespace std::chrono_literals;

std::uint16_t any_address_port(const std::string& err) {
  constexpr std::string_view prefix = "：http://0.0.0.0:";
  const auto at = err.find(prefix);
  if (at == std::string::npos) return 0;
  std::uint16_t port = 0;
  std::from_chars(err.data() + at + prefix.size(), err.data() + err.size(), port);
  return port;
}

TEST(PluginRemoteProcess, ALanHostIsRemoteOnTheRealProgram) {
  halvane_test::TempDir tmp;
  // Port 0 lets the system pick a free one, so the real port has to be read from the output once
  // the start message has appeared.
  halvane_test::RunningProcess server(halvane_test::served_program(tmp, "0.0.0.0:0"));
  ASSERT_TRUE(server.wait_for_err("已启动", 20s)) << server.err();
  const std::uint16_t port = any_address_port(server.err());
  ASSERT_NE(port, 0) << server.err();
  const std::string lan_host = "192.168.1.20:" + std::to_string(port);

  // The same request without a changed Host is the comparison: it must count as local.
  halvane_test::TestClient local(port);
  const auto mine = local.request("GET", "/api/plugins");
  ASSERT_EQ(mine.status, 200u) << mine.body;
  EXPECT_EQ(nlohmann::json::parse(mine.body)["local_manageable"], true);

  halvane_test::TestClient remote(port);
  const auto listed = remote.request("GET", "/api/plugins", {{"Host", lan_host}});
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(nlohmann::json::parse(listed.body)["local_manageable"], false);
  const auto upload = remote.request("POST", "/api/plugins/upload", {{"Host", lan_host}},
                                     std::string("PK\x03\x04", 4));
  EXPECT_EQ(upload.status, 403u);
  // The exact text shows that the caller was refused, not the four-byte body.
  EXPECT_EQ(upload.body, error_body(std::string(halvane::plugins_api::kRemoteChangeRefusal)));

  // Also checks an orderly end: the program must handle SIGTERM and exit with 0 within ten
  // seconds.
  server.send_signal(SIGTERM);
  const auto done = server.wait(10s);
  EXPECT_EQ(done.exit_code, 0) << done.err;
}

}  // namespace
