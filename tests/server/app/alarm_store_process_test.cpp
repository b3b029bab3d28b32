// The real halvane-bin opens its alarm database, and falls back to memory with
// its warning when the file cannot be used.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "server/support/router_harness.hpp"
#include "support/running_process.hpp"
#include "support/served_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts the served program on a prepared data directory, checks its health route, stops it with
// SIGTERM and hands its standard error to the test, which searches it for the fallback warnings.
// The result goes through a reference because gtest's ASSERT macros need a void function. When one
// fails it leaves only this helper, so err stays empty and the scenario still runs its own checks.
void serve_and_stop(const halvane_test::TempDir& tmp, std::string& err) {
  halvane_test::RunningProcess server(halvane_test::served_program(tmp));
  ASSERT_TRUE(server.wait_for_err("已启动", 20s)) << server.err();
  const std::uint16_t port = halvane_test::started_port(server.err());
  ASSERT_NE(port, 0) << server.err();
  halvane_test::TestClient client(port);
  EXPECT_EQ(client.request("GET", "/api/health").status, 200u);
  err = server.err();
  server.send_signal(SIGTERM);
  const auto done = server.wait(10s);
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.exit_code, 0) << done.err;
}

TEST(AlarmStoreProcess, OpensTheFileOrFallsBackToMemory) {
  {
    halvane_test::TempDir tmp;
    std::string err;
    serve_and_stop(tmp, err);
    EXPECT_TRUE(fs::is_regular_file(tmp.data_dir() / "data" / "alarms.sqlite")) << err;
    EXPECT_EQ(err.find("回退到内存模式"), std::string::npos) << err;
  }
  {
    halvane_test::TempDir tmp;
    const fs::path blocked = tmp.data_dir() / "data" / "alarms.sqlite";
    // A directory with the database's own name makes the open itself fail.
    fs::create_directories(blocked);
    std::string err;
    serve_and_stop(tmp, err);
    const std::string want = "打开报警 SQLite 库 " + blocked.string() + " 失败（";
    EXPECT_NE(err.find(want), std::string::npos) << err;
    EXPECT_NE(err.find("），回退到内存模式"), std::string::npos) << err;
  }
  {
    halvane_test::TempDir tmp;
    // SQLite reads the header lazily, so a file without it is refused at the first statement. The
    // expected message is therefore about creating the tables, not about opening.
    tmp.write("data/data/alarms.sqlite", std::string(8192, '\x3c'));
    std::string err;
    serve_and_stop(tmp, err);
    EXPECT_NE(err.find("初始化报警 SQLite 表结构失败"), std::string::npos) << err;
    EXPECT_NE(err.find("回退到内存模式"), std::string::npos) << err;
  }
}

}  // namespace
