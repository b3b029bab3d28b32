// The real halvane-bin with a running plugin program (which started a
// helper of its own) and a running background service: on SIGTERM the
// server stops them and still exits gracefully, and none of them is left.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/running_process.hpp"
#include "support/served_program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFixtures = fs::path(HALVANE_TESTS_DIR) / "plugins" / "fixtures";

// The first process id written in `file`, once it is there.
pid_t pid_in(const fs::path& file, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

// Gone, or a zombie waiting for whoever inherited it.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string rest;
  if (!std::getline(stat, rest)) return true;
  const auto close = rest.rfind(')');
  return close != std::string::npos && rest.size() > close + 2 && rest[close + 2] == 'Z';
}

TEST(PluginShutdown, TheServerStopsItsPluginsAndServicesOnSigterm) {
  halvane_test::TempDir tmp;
  tmp.write("data/plugins/ts/plugin.json",
            fmt::format(R"({{"id":"ts","name":"T","run":{{"command":"python3","args":["{}","normal","--count","--fork","--linger"]}},)"
                        R"("service":{{"command":"python3","args":["{}"]}}}})",
                        (kFixtures / "mcp_plugin.py").string(), (kFixtures / "service.py").string()));
  halvane_test::RunningProcess server(halvane_test::served_program(tmp));
  ASSERT_TRUE(server.wait_for_err("已启动", 20s)) << server.err();

  const fs::path state = tmp.data_dir() / "plugins" / "ts" / "state";
  const pid_t program = pid_in(state / "starts.txt", 15s);
  const pid_t helper = pid_in(state / "grandchild.pid", 15s);
  const pid_t service = pid_in(state / "service_starts.txt", 15s);
  ASSERT_GT(program, 0) << server.err();
  ASSERT_GT(helper, 0);
  ASSERT_GT(service, 0);
  // The program counts as running once its handshake is through.
  std::this_thread::sleep_for(500ms);

  const auto asked = std::chrono::steady_clock::now();
  server.send_signal(SIGTERM);
  const auto done = server.wait(15s);
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 6s);
  std::string last = done.err;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  last = last.substr(last.rfind('\n') + 1);
  EXPECT_NE(last.find("服务已优雅刷盘并退出"), std::string::npos) << done.err;
  for (const pid_t pid : {program, helper, service}) {
    const bool ended = [&] {
      for (int i = 0; i < 100 && !gone(pid); ++i) std::this_thread::sleep_for(20ms);
      return gone(pid);
    }();
    EXPECT_TRUE(ended) << pid;
    if (!ended) ::kill(pid, SIGKILL);
  }
}

}  // namespace
