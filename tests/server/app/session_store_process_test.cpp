// The real halvane-bin opens the chat session store in its data directory; the
// store has no fallback, so a file it cannot open ends start-up before the
// server answers anything.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "server/support/router_harness.hpp"
#include "support/child_process.hpp"
#include "support/running_process.hpp"
#include "support/served_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(SessionStoreProcess, OpensTheFileInTheDataDirectory) {
  halvane_test::TempDir tmp;
  halvane_test::RunningProcess server(halvane_test::served_program(tmp));
  // The port is read from the same output, so the start line has to be there first.
  ASSERT_TRUE(server.wait_for_err("已启动", 20s)) << server.err();
  const std::uint16_t port = halvane_test::started_port(server.err());
  ASSERT_NE(port, 0) << server.err();
  halvane_test::TestClient client(port);
  EXPECT_EQ(client.request("GET", "/api/health").status, 200u);
  server.send_signal(SIGTERM);
  // The file is looked for only after the process has ended, and exit status 0 shows that SIGTERM
  // led to an orderly stop.
  const auto done = server.wait(10s);
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_TRUE(fs::is_regular_file(tmp.data_dir() / "agent-sessions.sqlite")) << done.err;
}

TEST(SessionStoreProcess, AFileThatCannotBeOpenedEndsStartUp) {
  halvane_test::TempDir tmp;
  const fs::path blocked = tmp.data_dir() / "agent-sessions.sqlite";
  // A folder at the file's path makes the open fail whatever rights the test user has.
  fs::create_directories(blocked);
  auto program = halvane_test::served_program(tmp);
  // Bounds the run, so a server that came up in spite of the blocked file would end as timed out
  // and not hang the test.
  program.timeout = 20s;
  const auto run = halvane_test::run_process(program);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const std::string report = "Error: 初始化内置智能体会话库失败：打开智能体会话库失败：" +
                             blocked.string() +
                             "\n\nCaused by:\n    unable to open database file\n";
  EXPECT_NE(run.err.find(report), std::string::npos) << run.err;
  // Without the start line in the output, the failure came before the server announced itself.
  EXPECT_EQ(run.err.find("已启动"), std::string::npos) << run.err;
}

}  // namespace
