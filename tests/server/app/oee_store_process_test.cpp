// The real halvane-bin opens its equipment-statistics database, and falls
// back to memory with its warning when the file cannot be used.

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

// What the program wrote to standard error from start to a clean stop.
std::string serve_and_stop(const halvane_test::TempDir& tmp) {
  halvane_test::RunningProcess server(halvane_test::served_program(tmp));
  EXPECT_TRUE(server.wait_for_err("已启动", 20s)) << server.err();
  const std::uint16_t port = halvane_test::started_port(server.err());
  EXPECT_NE(port, 0) << server.err();
  if (port != 0) {
    halvane_test::TestClient client(port);
    EXPECT_EQ(client.request("GET", "/api/health").status, 200u);
  }
  server.send_signal(SIGTERM);
  const auto done = server.wait(10s);
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.exit_code, 0) << done.err;
  return server.err();
}

TEST(OeeStoreProcess, OpensTheFileOrFallsBackToMemory) {
  {
    halvane_test::TempDir tmp;
    const std::string err = serve_and_stop(tmp);
    EXPECT_TRUE(fs::is_regular_file(tmp.data_dir() / "data" / "oee.sqlite")) << err;
    EXPECT_EQ(err.find("回退到内存模式"), std::string::npos) << err;
  }
  {
    halvane_test::TempDir tmp;
    const fs::path file = tmp.write("data/data/oee.sqlite", std::string(8192, '\x5a'));
    const std::string err = serve_and_stop(tmp);
    const std::string want = " WARN halvane::runtime: 打开设备统计 SQLite 库 " + file.string() +
                             " 失败（初始化 OEE 数据表失败: file is not a database），回退到内存模式";
    EXPECT_NE(err.find(want), std::string::npos) << err;
  }
}

}  // namespace
