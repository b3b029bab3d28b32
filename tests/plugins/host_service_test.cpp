// Background services of tessaly-form plugins under the supervisor: when a
// pass starts one, its back-off, its output in the plugin's log, what it is
// started with, and its stop.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/net/bound_address.hpp"
#include "plugin_process_support.hpp"
#include "plugins/host/plugin_host.hpp"
#include "support/manual_clock.hpp"
#include "support/plugins/plugin_folders.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = quarn_core::json;
using namespace std::chrono_literals;
using quarn_plugins::host::PluginHost;
using quarn_plugins::host::ServiceRt;

const fs::path kService = fs::path(HALVANE_TESTS_DIR) / "plugins" / "fixtures" / "service.py";

// Gives the inside of a JSON array without its brackets, which the callers' templates supply. Each
// item is encoded as JSON, so quotes and backslashes in a path cannot break the manifest, and an
// empty list leaves a valid "[]".
std::string quoted(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(json::to_compact(json::Value(i)));
  return fmt::format("{}", fmt::join(out, ","));
}

// The coroutine frame owns its `host` parameter, so a detached task keeps the host alive until it
// has finished, even if the fixture has let go of its own pointer.
quarn_core::Async<void> holding(std::shared_ptr<PluginHost> host, quarn_core::Async<void> task) {
  co_await std::move(task);
  (void)host;
}

// The id and the host are taken by value because the coroutine may be suspended while the stop is
// under way. The result only says that the stop ended; what set_enabled() answers is dropped.
quarn_core::Async<bool> stop_of(std::shared_ptr<PluginHost> host, std::string id, bool disable) {
  if (disable) {
    (void)co_await host->supervisor().set_enabled(id, false);
  } else {
    co_await host->supervisor().stop(id);
  }
  co_return true;
}

// Calls go install(), then pass() as often as needed, then stop(). Members are destroyed in
// reverse order, so the fixture's share of the host is released before the clock the host points
// to.
struct Services : ::testing::Test {
  halvane_test::LoopRunner loop;
  halvane_test::PluginFolders dirs;
  halvane_test::ManualClock clock;
  std::shared_ptr<PluginHost> host;

  // Plugin "ts": the test plugin as its program, `service` as its service
  // section (a JSON object text).
  void install(const std::string& service, const std::vector<std::string>& program = {"normal"},
               std::shared_ptr<const quarn_core::net::BoundAddress> bound = nullptr) {
    std::vector<std::string> args{halvane_test::kTestPlugin.string()};
    args.insert(args.end(), program.begin(), program.end());
    dirs.write_plugin("ts", fmt::format(R"({{"id":"ts","name":"T","run":{{"command":"python3","args":[{}]}},
        "service":{}}})",
                                        quoted(args), service));
    quarn_plugins::host::HostSetup setup{.data_dir = dirs.data_dir(), .app_version = "0.2.0",
                                         .listen_addr = std::move(bound), .clock = &clock,
                                         .warn = {}, .handshake_limit = 2s};
    // A second install() replaces the host and its records, so a service started by the earlier
    // one has to be stopped first.
    host = std::make_shared<PluginHost>(std::move(setup));
  }
  static std::string service_of(const std::vector<std::string>& behaviour) {
    std::vector<std::string> args{kService.string()};
    args.insert(args.end(), behaviour.begin(), behaviour.end());
    return fmt::format(R"({{"command":"python3","args":[{}]}})", quoted(args));
  }
  // One pass; its tasks run on detached on the loop.
  void pass() {
    // The supervisor hands out its longer work as tasks, and the callback only spawns them. pass()
    // therefore returns before they finish, and tests wait for their effects with soon().
    host->supervisor().supervise([this](quarn_core::Async<void> task) {
      boost::asio::co_spawn(loop.context(), holding(host, std::move(task)), boost::asio::detached);
    });
  }
  // Returns a copy taken inside with_service(), so a test can compare its fields while the record
  // moves on. The plugin must be installed, as rt() is not checked for null.
  ServiceRt service() const {
    return host->records().rt("ts")->with_service([](const ServiceRt& s) { return s; });
  }
  std::string log() const {
    // The file is read afresh on each call, which lets soon() poll it. Before the log exists the
    // result is an empty string.
    std::ifstream in(dirs.data_dir() / "logs" / "plugins" / "ts.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  bool logged(std::string_view text) const { return log().find(text) != std::string::npos; }
  // Waits for the running service's exit (noticed by the next pass).
  void await_exit() {
    // The pid must be read before the next pass, while the record still names the exited process.
    // A failed assertion leaves only this helper, not the test that called it.
    const auto pid = service().pid;
    ASSERT_TRUE(pid);
    ASSERT_TRUE(halvane_test::soon([&] { return halvane_test::process_gone(static_cast<pid_t>(*pid)); }));
  }
  void stop(bool disable) { (void)loop.run(stop_of(host, "ts", disable)); }
  // Runs after a failed test too, so that no service process outlives it. There is no host if the
  // test ended before install().
  void TearDown() override {
    if (host) stop(false);
  }
};

TEST_F(Services, AutostartFalseIsNeverStarted) {
  install(R"({"command":"python3","autostart":false})");
  pass();
  const auto info = host->records().info("ts");
  ASSERT_TRUE(info && info->service);
  EXPECT_FALSE(info->service->running);
  EXPECT_FALSE(info->service->pid);
  EXPECT_EQ(info->service->restarts, 0u);
  EXPECT_FALSE(logged("后台服务"));
}

TEST_F(Services, AServiceThatKeepsExitingBacksOffUpToAMinute) {
  install(service_of({"exit"}));
  std::vector<std::string> waits;
  for (int i = 0; i < 8; ++i) {
    // Each round needs two passes: one starts the process, and the other, once it is gone, notices
    // the exit and sets the retry time.
    pass();  // the start
    await_exit();
    pass();  // the exit
    const ServiceRt s = service();
    EXPECT_EQ(s.restarts, static_cast<std::uint32_t>(i + 1));
    ASSERT_TRUE(s.retry_at);
    // The manual clock stands still between the pass and this line, so the difference is the exact
    // wait.
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(*s.retry_at - clock.monotonic());
    waits.push_back(std::to_string(wait.count()));
    EXPECT_TRUE(logged(fmt::format("[本体] 后台服务退出（exit status: 3），{} 秒后重启", wait.count())));
    // Moves the clock exactly to the retry time, which already counts as due: the next round's
    // first pass has to start the service again.
    clock.advance(wait);
  }
  // The wait doubles from one second. The seventh would be 64 and is held at 60, as are those
  // after it.
  EXPECT_EQ(waits, (std::vector<std::string>{"1", "2", "4", "8", "16", "32", "60", "60"}));
  EXPECT_EQ(service().last_error, "后台服务退出（exit status: 3）");

  // A run of a minute clears the count: the next wait is 1 s again.
  pass();
  await_exit();
  // The length of a run is measured on the manual clock up to the pass that notices the exit.
  // Advancing it after the process has died therefore still makes this a run of a minute.
  clock.advance(60s);
  pass();
  const ServiceRt after = service();
  ASSERT_TRUE(after.retry_at);
  EXPECT_EQ(*after.retry_at - clock.monotonic(), std::chrono::steady_clock::duration(1s));
  // Only the back-off starts over. The restart total goes on from the eight exits above.
  EXPECT_EQ(after.restarts, 9u);
}

TEST_F(Services, AMissingProgramIsAStartFailure) {
  install(R"({"command":"no-such-program-w319"})");
  pass();
  const ServiceRt s = service();
  ASSERT_TRUE(s.last_error);
  EXPECT_TRUE(s.last_error->starts_with("启动后台服务失败（no-such-program-w319）：")) << *s.last_error;
  EXPECT_TRUE(logged(fmt::format("[本体] 后台服务启动失败：{}；1 秒后重试", *s.last_error))) << log();
  // No process ever came up, so this is not counted as a restart, though the error is kept and a
  // retry is announced after one second.
  EXPECT_EQ(s.restarts, 0u);
  EXPECT_FALSE(s.pid);
}

TEST_F(Services, TheCommandRunsTrimmedAndIsShownAsWritten) {
  struct Row {
    const char* name;
    std::string service;
    std::string shown;
  };
  const Row rows[] = {
      {"spaces around a bundled script", R"({"command":" svc.sh "})", " svc.sh "},
      {"two arguments", service_of({"run"}), fmt::format("python3 {} run", kService.string())},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // exec puts python in the shell's place under the same pid, so a signal sent to the service
    // reaches the program itself and not a shell waiting for it.
    dirs.write("ts/svc.sh", fmt::format("#!/bin/sh\nexec python3 {} run\n", kService.string()));
    fs::permissions(dirs.plugins_dir() / "ts" / "svc.sh", fs::perms::owner_all);
    install(row.service);
    pass();
    const auto info = host->records().info("ts");
    ASSERT_TRUE(info && info->service);
    EXPECT_EQ(info->service->command, row.shown);
    EXPECT_TRUE(info->service->running) << log();
    // `running` only says that a process was started. The file written by the program shows that
    // the trimmed command reached the right script.
    EXPECT_TRUE(halvane_test::soon([&] {
      return fs::exists(dirs.plugins_dir() / "ts" / "state" / "service_starts.txt");
    })) << "the service program ran";
    stop(false);
    // The rows share one plugin folder. A file left by this row would satisfy the next row's wait
    // before its service had run.
    fs::remove(dirs.plugins_dir() / "ts" / "state" / "service_starts.txt");
  }
}

TEST_F(Services, AServiceIgnoringSigtermIsKilled) {
  install(service_of({"ignore-term"}));
  pass();
  ASSERT_TRUE(service().pid);
  // A start slowed by load must not meet the signal before it is ignored.
  ASSERT_TRUE(halvane_test::soon(
      [&] { return fs::exists(dirs.plugins_dir() / "ts" / "state" / "term_ignored"); }));
  // The wait before the kill passes in real time, so it is measured with the steady clock and not
  // with the manual one.
  const auto asked = std::chrono::steady_clock::now();
  stop(false);
  const auto took = std::chrono::steady_clock::now() - asked;
  // The program ignores SIGTERM, so the stop has to sit out its whole grace period. The lower
  // bound shows that it waited, the upper one that it then killed.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(logged("[本体] 后台服务已停止"));
  const ServiceRt s = service();
  EXPECT_FALSE(s.pid);
  // An exit that was asked for is not a failure: it adds nothing to the back-off and plans no
  // retry.
  EXPECT_EQ(s.failures, 0u);
  EXPECT_FALSE(s.retry_at);
}

TEST_F(Services, OutputLinesAreLabelledAndCapped) {
  install(service_of({"lines", "16384", "20000", "3"}));
  pass();
  // The three-byte line is printed last, so once it is in the log the two long ones before it have
  // been dealt with.
  ASSERT_TRUE(halvane_test::soon([&] { return logged("[服务] sss\n"); })) << log();
  // Passed on whole; the log file itself keeps the first 4000 characters of a line.
  EXPECT_TRUE(logged("[服务] " + std::string(3990, 's')));
  // 16384 bytes still pass as a line, while the line of 20000 is replaced by a notice that gives
  // its length.
  EXPECT_FALSE(logged("超长一行 16384"));
  EXPECT_TRUE(logged("[服务] 超长一行 20000 字节，已略"));
}

TEST_F(Services, OnlyTheProgramSeesTheApiVariables) {
  ::setenv("QUARN_API_BASE", "http://elsewhere/api", 1);
  ::setenv("QUARN_DATA_ACCESS", "all", 1);
  dirs.write_settings(R"({"plugins":{"ts":{"data_access":["tags"]}}})");
  auto bound = std::make_shared<quarn_core::net::BoundAddress>(
      quarn_core::net::SocketAddress::v4({127, 0, 0, 1}, 18080));
  install(service_of({"env"}), {"env"}, bound);
  pass();
  const fs::path env_file = dirs.plugins_dir() / "ts" / "state" / "service_env.json";
  // The file exists from the moment it is opened, before its content is written, so its size is
  // checked as well.
  ASSERT_TRUE(halvane_test::soon([&] { return fs::exists(env_file) && fs::file_size(env_file) > 0; }));
  std::ifstream in(env_file);
  const auto env = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(env && env->is_object());
  // Both variables are set in the test's own environment, so their absence here means that they
  // were taken out for the service, not merely left unset.
  EXPECT_FALSE(env->as_object().find("QUARN_API_BASE"));
  EXPECT_FALSE(env->as_object().find("QUARN_DATA_ACCESS"));
  EXPECT_EQ(*env->as_object().find("QUARN_PLUGIN_ID"), json::Value("ts"));

  ASSERT_TRUE(halvane_test::soon([&] { return host->records().rt("ts")->state().pid.has_value(); }))
      << log();
  const auto seen = loop.run(host->caller().call_tool("ts", "read_x", json::Object{}));
  ASSERT_TRUE(seen) << seen.error().joined();
  const std::string text = json::to_compact(*seen);
  EXPECT_NE(text.find("QUARN_API_BASE"), std::string::npos);
  // The program gets the address from the bound cell, even though the test's environment names
  // another one under the same variable.
  EXPECT_NE(text.find("127.0.0.1:18080"), std::string::npos);
  ::unsetenv("QUARN_API_BASE");
  ::unsetenv("QUARN_DATA_ACCESS");
}

TEST_F(Services, TheServiceComesFirstInThePassAndInTheDisable) {
  install(service_of({}));
  pass();
  ASSERT_TRUE(halvane_test::soon([&] { return logged("[本体] 已就绪"); })) << log();
  const std::string started = log();
  EXPECT_LT(started.find("[本体] 后台服务已启动"), started.find("[本体] 启动 ts"));
  stop(true);
  const std::string stopped = log();
  const auto service_stop = stopped.find("[本体] 后台服务已停止");
  ASSERT_NE(service_stop, std::string::npos);
  // The searched text has the label directly before "已停止", so it cannot match the service's own
  // stop line, where other words stand between them.
  EXPECT_LT(service_stop, stopped.find("[本体] 已停止"));
  EXPECT_LT(stopped.find("[本体] 已停止"), stopped.find("[本体] 已停用"));
}

}  // namespace
