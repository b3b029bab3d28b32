// Tool calls through the host to real plugin programs: the start on demand,
// what each failure does to the program and its record, the back-off wording,
// and the refusals that never wait for a running call.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/emitter.hpp"
#include "plugin_process_support.hpp"
#include "plugins/host/plugin_host.hpp"
#include "support/manual_clock.hpp"
#include "support/plugins/plugin_folders.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = quarn_core::json;
using namespace std::chrono_literals;
using quarn_plugins::host::PluginHost;
using quarn_plugins::host::PluginState;
using quarn_plugins::host::ToolResult;

// Host and tool name are taken by value, so they live in the coroutine's frame for as long as the
// call is suspended, even if the test has moved on or replaced its host by then.
quarn_core::Async<ToolResult> call_of(std::shared_ptr<PluginHost> host, std::string tool,
                                      std::chrono::milliseconds timeout) {
  json::Value arguments = json::Object{};
  co_return co_await host->caller().call_tool_timeout("demo", tool, std::move(arguments), timeout);
}

// Each test installs one plugin named `demo`, then drives it with `call`, which blocks the test
// thread while the loop runs the coroutine. What happened is read back from three places: the
// host's record, the messages the program saved in its state folder, and the log file. Members are
// destroyed in reverse order, so `host`, which keeps a pointer to `clock`, must stay declared
// after it.
struct PluginCalls : ::testing::Test {
  halvane_test::LoopRunner loop;  // first, so that it outlives every connection
  halvane_test::PluginFolders dirs;
  halvane_test::ManualClock clock;
  std::shared_ptr<PluginHost> host;

  // `tools` none: a manifest of the tessaly form, whose tools are what the program reports.
  // `extra`: more members of the manifest, each followed by a comma.
  void install(const std::vector<std::string>& behaviour,
               const std::optional<std::vector<std::string>>& tools = std::vector<std::string>{"read_x"},
               std::string_view extra = {}) {
    // The script path comes first and the behaviour words follow, because the manifest runs
    // `python3` with this list as its arguments.
    std::vector<std::string> args{halvane_test::kTestPlugin.string()};
    args.insert(args.end(), behaviour.begin(), behaviour.end());
    std::vector<std::string> quoted_args;
    // Turning each argument into JSON text adds quotes and escapes, so the joined list can be
    // placed between the brackets of `args` as it is.
    for (const auto& a : args) quoted_args.push_back(json::to_compact(json::Value(a)));
    std::vector<std::string> quoted_tools;
    for (const auto& t : tools.value_or(std::vector<std::string>{}))
      quoted_tools.push_back(json::to_compact(json::Value(t)));
    // Ends in a comma, as `extra` does, so that either or both can be left out and `version` still
    // follows correctly in the object.
    const std::string own = fmt::format(R"("description":"d","tools":[{}],)", fmt::join(quoted_tools, ","));
    // Doubled braces are literal ones for fmt; the single pairs take the own members, the extra
    // members and the arguments, in that order.
    dirs.write_plugin("demo", fmt::format(R"({{"id":"demo","name":"Demo",{}{}"version":"1.0.0",
        "run":{{"command":"python3","args":[{}]}}}})",
                                          tools ? own : "", extra, fmt::join(quoted_args, ",")));
    // Back-off is measured on the manual clock and passes only when a test advances it. The
    // handshake limit is cut to 1 s so that a silent program fails well before the 10 s default of
    // `call`.
    quarn_plugins::host::HostSetup setup{.data_dir = dirs.data_dir(), .app_version = "0.2.0",
                                         .listen_addr = nullptr, .clock = &clock, .warn = {},
                                         .handshake_limit = 1s};
    // A second `install` in the same test replaces the host, so failures and restarts counted for
    // an earlier row do not carry over. The state folder is not cleared here; tests that loop over
    // rows do that themselves.
    host = std::make_shared<PluginHost>(std::move(setup));
  }
  // Returns at once, which lets a test look at the program while its call is still running. The
  // coroutine gets its own share of the host.
  std::future<ToolResult> start_call(std::string tool, std::chrono::milliseconds timeout) {
    return boost::asio::co_spawn(loop.context(), call_of(host, std::move(tool), timeout),
                                 boost::asio::use_future);
  }
  ToolResult call(std::string tool = "read_x", std::chrono::milliseconds timeout = 10s) {
    return start_call(std::move(tool), timeout).get();
  }
  // Puts both outcomes into one string, so a row can expect either with the same comparison. A
  // null result reads `null`, and a failure starts with `failure: `.
  std::string text_of(const ToolResult& r) const {
    return r ? json::to_compact(*r) : "failure: " + r.error().joined();
  }
  std::optional<std::uint32_t> pid() const { return host->records().rt("demo")->state().pid; }
  fs::path state_dir() const { return dirs.plugins_dir() / "demo" / "state"; }
  // Counts the program starts that reached the handshake, since a start sends one `initialize`.
  // Each saved message must have a `method`, because the result of `find` is dereferenced
  // unchecked.
  std::size_t initializes() const {
    std::size_t n = 0;
    for (const auto& m : halvane_test::received(state_dir()))
      if (*m.as_object().find("method") == json::Value("initialize")) ++n;
    return n;
  }
  // A log file that cannot be opened gives an empty string, so a missing log shows up as a failed
  // search.
  std::string log() const {
    std::ifstream in(dirs.data_dir() / "logs" / "plugins" / "demo.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// The first call has to start the program; the second must find the same pid and add no
// `initialize`. The manifest declares `read_x` alone, which is why one tool is left in the record.
TEST_F(PluginCalls, AStartOnDemandServesTheCallAndStays) {
  install({"normal"});
  const auto first = call();
  ASSERT_TRUE(first) << first.error().joined();
  const auto running = host->records().rt("demo")->state();
  EXPECT_EQ(running.state, PluginState::running);
  ASSERT_TRUE(running.pid);
  EXPECT_EQ(running.tools.size(), 1u) << "the undeclared read_status is hidden";
  ASSERT_TRUE(call());
  EXPECT_EQ(pid(), running.pid);
  EXPECT_EQ(initializes(), 1u);
  const std::string written = log();
  EXPECT_NE(written.find("[本体] 启动 demo 1.0.0"), std::string::npos) << written;
  EXPECT_NE(written.find(fmt::format("[本体] 已就绪（pid {}）", *running.pid)), std::string::npos);
}

TEST_F(PluginCalls, WhatEachAnswerDoesToTheProgram) {
  struct Row {
    const char* name;
    std::vector<std::string> behaviour;
    std::chrono::milliseconds timeout;
    std::string answer;  // the start of text_of
    bool kept;           // the same program serves the next call
  };
  // The limit is 4 MiB, 4 × 1024 × 1024 = 4194304 bytes, so 4194305 is the smallest size that
  // breaks it. The 2500 ms time-out reappears in the message, which shows that the wording uses
  // the limit of this very call.
  const Row rows[] = {
      {"an error answer keeps the program", {"error"}, 10s, "failure: 插件返回错误：未知错误", true},
      {"isError is a success", {"is-error"}, 10s, R"({"content":[{"text":)", true},
      {"no result is null", {"no-result"}, 10s, "null", true},
      {"a time-out restarts", {"string-id"}, 2500ms,
       "failure: 插件「Demo」调用 read_x 超时（2500 毫秒），已重启插件", false},
      {"an over-long line restarts", {"big", "4194305"}, 10s,
       "failure: 插件「Demo」调用失败：插件返回超过 4 MB 上限，已丢弃（已安排自动重启）", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    install(row.behaviour);
    const ToolResult got = call("read_x", row.timeout);
    // Compares the beginning only, because the `is-error` answer goes on after the part given in
    // the row.
    EXPECT_TRUE(text_of(got).starts_with(row.answer)) << text_of(got);
    const auto after = host->records().rt("demo")->state();
    // An error reported by the plugin is an answer like any other and adds no failure. A time-out
    // or an over-long line costs the program its process, its pid and its connection.
    if (row.kept) {
      EXPECT_EQ(after.state, PluginState::running);
      EXPECT_TRUE(after.pid);
      EXPECT_EQ(after.failures, 0u);
      EXPECT_TRUE(host->records().rt("demo")->connection());
    } else {
      EXPECT_EQ(after.state, PluginState::restarting);
      EXPECT_FALSE(after.pid);
      EXPECT_EQ(after.restarts, 1u);
      EXPECT_FALSE(host->records().rt("demo")->connection());
      // Within the back-off the next call is refused without a start.
      EXPECT_TRUE(text_of(call()).starts_with(
          "failure: 插件「Demo」正在故障恢复，1 秒后自动重试（最近错误：调用 read_x "))
          << text_of(call());
      // Still the one start of the failed call: the refused call must not have launched a second
      // program.
      EXPECT_EQ(initializes(), 1u);
    }
    // Clears the saved messages, or `initializes` would count the starts of earlier rows as well.
    fs::remove_all(state_dir());
  }
}

// The 1 s handshake limit ends this call, not its own 10 s time-out. The same reason must then
// appear in the answer, in the record, and inside the back-off refusal of the next call. One
// `initialize` in total shows that the second call started nothing.
TEST_F(PluginCalls, ASilentStartTimesOutIntoBackOff) {
  install({"silent"});
  EXPECT_EQ(text_of(call()), "failure: 插件「Demo」启动失败：握手超时（1 秒没回 initialize / tools/list）");
  const auto after = host->records().rt("demo")->state();
  EXPECT_EQ(after.state, PluginState::restarting);
  EXPECT_EQ(after.last_error, "握手超时（1 秒没回 initialize / tools/list）");
  EXPECT_EQ(text_of(call()),
            "failure: 插件「Demo」正在故障恢复，1 秒后自动重试（最近错误：握手超时（1 秒没回 "
            "initialize / tools/list））");
  EXPECT_EQ(initializes(), 1u);
}

TEST_F(PluginCalls, AnExitBetweenCallsIsNoticedAndTheNextStartIsFresh) {
  install({"normal"});
  ASSERT_TRUE(call());
  const auto first = pid();
  ASSERT_TRUE(first);
  // Ends the program from outside while no call is running, so no failing request can tell the
  // host about it.
  ASSERT_EQ(::kill(static_cast<pid_t>(*first), SIGTERM), 0);
  ASSERT_TRUE(halvane_test::soon([&] { return halvane_test::process_gone(static_cast<pid_t>(*first)); }));
  // The exit comes to light in this call, which is refused with the signal as its reason instead
  // of starting a new program straight away.
  EXPECT_EQ(text_of(call()),
            "failure: 插件「Demo」正在故障恢复，1 秒后自动重试（最近错误：插件进程退出（signal: 15 "
            "(SIGTERM)））");
  EXPECT_EQ(host->records().rt("demo")->state().restarts, 1u);
  // One failure means a wait of 1 s, so this advance is just enough for the next call to start a
  // new process.
  clock.advance(1s);
  ASSERT_TRUE(call());
  EXPECT_NE(pid(), first);
  EXPECT_EQ(initializes(), 2u);
}

TEST_F(PluginCalls, TheBackOffShowsWholeSecondsAtLeastOne) {
  install({"normal"});
  auto& record = *host->records().rt("demo");
  for (int i = 0; i < 3; ++i) host->supervisor().record_failure(record, "坏了");  // 4 s to wait
  struct Row {
    std::chrono::milliseconds advance;
    std::string shown;
  };
  // The advances add up. After 1.1 s of 4 s, 2.9 s remain and `2` is shown; after 3.6 s, 0.4 s
  // remain and `1` is shown. Part seconds are cut off, but the text never promises zero.
  const Row rows[] = {{1100ms, "2"}, {2500ms, "1"}};
  for (const auto& row : rows) {
    clock.advance(row.advance);
    EXPECT_EQ(text_of(call()),
              fmt::format("failure: 插件「Demo」正在故障恢复，{} 秒后自动重试（最近错误：坏了）", row.shown));
  }
  // The failures were recorded directly, so no program has run at all.
  EXPECT_EQ(initializes(), 0u);
}

TEST_F(PluginCalls, RefusalsThatNeverWaitForARunningCall) {
  install({"string-id"}, std::vector<std::string>{"read_x", "write_tag"});
  // A call that holds the connection lock until its time-out.
  auto running = start_call("read_x", 3s);
  // Without this wait the refusals could be answered before the first call holds anything, and the
  // test would prove nothing.
  ASSERT_TRUE(halvane_test::soon(
      [&] { return host->records().rt("demo")->state().state == PluginState::running; }));
  const auto before = std::chrono::steady_clock::now();
  // The tool is declared in the manifest, so the refusal comes from its name and not from a
  // missing declaration.
  EXPECT_EQ(text_of(call("write_tag")),
            "failure: 工具「write_tag」看起来是往设备写值，插件不允许（架构决策 D02 只读）");
  host->records().store_enabled("demo", false);
  EXPECT_EQ(text_of(call("read_x")), "failure: 插件「Demo」已停用");
  // A refusal that queued behind the first call would take about as long as its 3 s time-out; 2 s
  // leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout) << "the first call is still running";
  // Lets the first call finish before the fixture is torn down; its result does not matter.
  running.get();
}

// A tessaly-form plugin serves the tools its program showed, started first to know them.
TEST_F(PluginCalls, ATessalyPluginServesOnlyShownToolsAndItsPageTool) {
  // With no tool list the manifest also lacks a description, and the page names a tool instead of
  // an entry file.
  install({"normal"}, std::nullopt, R"("ui":{"tool":"open_page"},)");
  ASSERT_TRUE(host->records().rt("demo")->foreign());
  EXPECT_TRUE(call("read_status")) << "a reported tool";
  EXPECT_EQ(text_of(call("read_y")), "failure: 插件「Demo」没有工具「read_y」（或被隐藏了）");
  // The page tool is called though the program does not list it.
  const auto page = call("open_page");
  ASSERT_TRUE(page) << page.error().joined();
  // The backslashes are meant literally: the answer's text is itself JSON inside a JSON string, so
  // its quotes are escaped in the compact form.
  EXPECT_NE(text_of(page).find(R"(\"tool\": \"open_page\")"), std::string::npos) << text_of(page);
  EXPECT_EQ(initializes(), 1u);
}

// Nothing of the program's group outlives a failed call.
TEST_F(PluginCalls, AFailedCallLeavesNoProcess) {
  struct Row {
    const char* name;
    std::vector<std::string> behaviour;
    std::chrono::milliseconds timeout;
  };
  const Row rows[] = {
      {"a time-out", {"string-id", "--fork"}, 300ms},
      {"a transport failure", {"big", "4194305", "--fork"}, 10s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    install(row.behaviour);
    // Started without waiting, because the pid has to be read while the call runs: a failure
    // clears it from the record.
    auto pending = start_call("read_x", row.timeout);
    ASSERT_TRUE(halvane_test::soon([&] { return pid().has_value(); }));
    const auto plugin = static_cast<pid_t>(*pid());
    ASSERT_FALSE(pending.get());
    std::ifstream pid_file(state_dir() / "grandchild.pid");
    pid_t grandchild = 0;
    // Also fails when the file is missing or empty, so a program that never forked cannot pass as
    // one that was cleaned up.
    ASSERT_TRUE(pid_file >> grandchild);
    EXPECT_TRUE(halvane_test::soon([&] { return halvane_test::process_gone(grandchild); }));
    // The plugin is the host's own child and stays in the process list as a zombie until it is
    // waited for, hence the stricter check than for the grandchild.
    EXPECT_TRUE(halvane_test::soon([&] { return !halvane_test::process_listed(plugin); }))
        << "not reaped";
    // Removes the old `grandchild.pid`, which the next row could otherwise read in place of its
    // own.
    fs::remove_all(state_dir());
  }
}

}  // namespace
