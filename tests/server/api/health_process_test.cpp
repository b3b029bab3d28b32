// The real halvane-bin, once, as a child process: its health reply names the
// product and the child's own process id.

#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <string>

#include "server/support/router_harness.hpp"
#include "support/running_process.hpp"
#include "support/served_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

TEST(HealthProcess, RealProgramDescribesItself) {
  halvane_test::TempDir tmp;
  halvane_test::RunningProcess server(halvane_test::served_program(tmp));
  // The port is parsed from the same stderr text that carries the start message, so that message
  // has to arrive first. ASSERT rather than EXPECT, because without a port no request can be sent.
  ASSERT_TRUE(server.wait_for_err("已启动", 20s)) << server.err();
  const std::uint16_t port = halvane_test::started_port(server.err());
  ASSERT_NE(port, 0) << server.err();

  halvane_test::TestClient client(port);
  const auto reply = client.request("GET", "/api/health");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body["name"], "Halvane");
  EXPECT_EQ(body["pid"], server.pid());
  EXPECT_EQ(body["data_dir"], tmp.data_dir().string());

  // Shutdown is checked as well: after SIGTERM the child must end within ten seconds, and with
  // exit code 0, so the signal has to lead to an orderly return.
  server.send_signal(SIGTERM);
  const auto done = server.wait(10s);
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.exit_code, 0) << done.err;
}

}  // namespace
