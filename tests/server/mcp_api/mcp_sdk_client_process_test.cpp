// The real halvane-bin driven by an MCP client the project did not write: the
// published TypeScript SDK's Streamable-HTTP client (tests/mcp_sdk_client/),
// which connects, lists and calls tools, pings, and takes the refused
// event-stream GET without reporting an error.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include "support/child_process.hpp"
#include "support/running_process.hpp"
#include "support/served_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Tries the PATH entries from left to right and returns the first candidate that passes the
// execute check. An unset PATH counts as an empty one, so the result is then nullopt and the
// caller can skip the test.
std::optional<std::filesystem::path> on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(0, colon)) / std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last entry has no colon, so the view is emptied and the loop ends. With "/a:/b" the
    // first pass tries /a and leaves "/b", the second tries /b and leaves nothing.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return std::nullopt;
}

TEST(McpSdkClientProcess, PublishedClientTalksToTheRealProgram) {
  const std::filesystem::path client_dir =
      std::filesystem::path(HALVANE_TESTS_DIR) / "mcp_sdk_client";
  const auto node = on_path("node");
  if (!node) GTEST_SKIP() << "node is not on PATH";
  if (!std::filesystem::exists(client_dir / "node_modules" / "@modelcontextprotocol" / "sdk"))
    GTEST_SKIP() << "the SDK is not installed: run tools/npm_ci.sh " << client_dir.string();

  halvane_test::TempDir tmp;
  halvane_test::RunningProcess server(halvane_test::served_program(tmp));
  ASSERT_TRUE(server.wait_for_err("已启动", 20s)) << server.err();
  // The port is read out of the server's standard error, so this must come after the wait for the
  // startup line. A result of 0 is treated as no port found.
  const std::uint16_t port = halvane_test::started_port(server.err());
  ASSERT_NE(port, 0) << server.err();

  // The script name is relative and resolves against `cwd`. The program is the full path found
  // above, so starting it does not depend on what PATH the minimal environment holds.
  halvane_test::ProcessSpec check{
      .program = *node,
      .args = {"check.mjs", "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
      .env = halvane_test::minimal_env(),
      .cwd = client_dir,
      .timeout = 60s,
  };
  const auto done = halvane_test::run_process(check);
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.exit_code, 0) << done.out << done.err;
  // The exit status alone is not enough: the script's own report must also list no failures.
  EXPECT_NE(done.out.find(R"("failures":[])"), std::string::npos) << done.out;

  server.send_signal(SIGTERM);
  const auto stopped = server.wait(10s);
  EXPECT_FALSE(stopped.timed_out);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

}  // namespace
