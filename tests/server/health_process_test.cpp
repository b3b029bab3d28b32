// The real halvane-bin, once, as a child process: its health reply names the
// product and the child's own process id.

#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <string>

#include "router_harness.hpp"
#include "support/child_process.hpp"
#include "support/running_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

TEST(HealthProcess, RealProgramDescribesItself) {
  halvane_test::TempDir tmp;
  auto env = halvane_test::minimal_env();
  env["QUARN_DATA_ROOT"] = (tmp.root() / "root").string();
  halvane_test::RunningProcess server(
      {.program = halvane_test::halvane_bin(),
       .args = {"--data-dir", tmp.data_dir().string(), "--listen", "127.0.0.1:0"},
       .env = env,
       .cwd = tmp.work()});
  ASSERT_TRUE(server.wait_for_err("已启动", 20s)) << server.err();

  // The start line names the port the system chose.
  const std::string err = server.err();
  const std::string prefix = "http://127.0.0.1:";
  const auto at = err.find(prefix);
  ASSERT_NE(at, std::string::npos) << err;
  const int port = std::stoi(err.substr(at + prefix.size()));

  halvane_test::TestClient client(static_cast<std::uint16_t>(port));
  const auto reply = client.request("GET", "/api/health");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body["name"], "Halvane");
  EXPECT_EQ(body["pid"], server.pid());
  EXPECT_EQ(body["data_dir"], tmp.data_dir().string());

  server.send_signal(SIGTERM);
  const auto done = server.wait(10s);
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.exit_code, 0) << done.err;
}

}  // namespace
