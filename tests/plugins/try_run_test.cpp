// Trial runs of plugin folders that are not installed: the report of each
// kind of folder, what the trial leaves behind (nothing), and bad inputs.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "plugin_process_support.hpp"
#include "plugins/host/plugin_host.hpp"
#include "plugins/host/try_run.hpp"
#include "support/manual_clock.hpp"
#include "support/plugins/plugin_folders.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = quarn_core::json;
using namespace std::chrono_literals;
using quarn_plugins::host::PluginHost;
using quarn_plugins::host::TryReport;

// Writes the items as JSON strings separated by commas, without brackets: {"stderr", "1"} becomes
// "stderr","1". Going through the emitter keeps quotes and backslashes valid inside the manifest.
std::string quoted(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(json::to_compact(json::Value(i)));
  return fmt::format("{}", fmt::join(out, ","));
}

// The test plugin runs from a copy inside the folder (a manifest names only
// its own files).
std::string program_manifest(const std::vector<std::string>& behaviour,
                             const std::string& command = "python3") {
  // The script comes first and the behaviour words follow as its arguments: {"banner"} gives
  // ["mcp_plugin.py","banner"].
  std::vector<std::string> args{"mcp_plugin.py"};
  args.insert(args.end(), behaviour.begin(), behaviour.end());
  return fmt::format(R"({{"id":"demo","name":"Demo","description":"d","tools":["read_x"],
      "version":"1.0.0","run":{{"command":"{}","args":[{}]}}}})",
                     command, quoted(args));
}

// Takes its parameters by value so that they live in the coroutine's frame while it is suspended.
// The shared pointer also keeps the host, and with it the env() handed to the trial, alive until
// the trial ends.
quarn_core::Async<TryReport> trial(std::shared_ptr<PluginHost> host, fs::path folder,
                                   std::optional<std::string> tool, json::Value arguments) {
  co_return co_await quarn_plugins::host::try_run(host->env(), std::move(folder), std::move(tool),
                                                  std::move(arguments));
}

// Flattens each step to "name ok detail" for comparison with literal text. The duration is left
// out because it changes from run to run.
std::vector<std::string> step_texts(const TryReport& r) {
  std::vector<std::string> out;
  for (const auto& s : r.steps) out.push_back(fmt::format("{} {} {}", s.step, s.ok, s.detail));
  return out;
}

// Gives each test its own data folder and a host over it. The host holds the address of `clock`,
// so `clock` is declared before it and is destroyed after it.
struct Trials : ::testing::Test {
  halvane_test::LoopRunner loop;
  halvane_test::PluginFolders dirs;
  halvane_test::ManualClock clock;
  std::shared_ptr<PluginHost> host;

  void SetUp() override {
    // The one-second handshake limit keeps the silent plugin's test short; the same second appears
    // in the message that test expects.
    quarn_plugins::host::HostSetup setup{.data_dir = dirs.data_dir(), .app_version = "0.2.0",
                                         .listen_addr = nullptr, .clock = &clock, .warn = {},
                                         .handshake_limit = 1s};
    host = std::make_shared<PluginHost>(std::move(setup));
  }
  // A folder outside the plugins folder holding `manifest` as plugin.json.
  fs::path folder(const std::string& name, const std::string& manifest) const {
    const fs::path dir = dirs.data_dir() / "src" / name;
    fs::create_directories(dir);
    // An empty manifest means no plugin.json at all, not an empty one. The script is copied in
    // either way, so a folder differs by its manifest alone.
    if (!manifest.empty()) std::ofstream(dir / "plugin.json", std::ios::binary) << manifest;
    fs::copy_file(halvane_test::kTestPlugin, dir / "mcp_plugin.py", fs::copy_options::overwrite_existing);
    return dir;
  }
  // Blocks until the trial's report is ready. Without a tool the trial stops after the handshake.
  TryReport run(const fs::path& dir, std::optional<std::string> tool = std::nullopt,
                json::Value arguments = json::Object{}) {
    return loop.run(trial(host, dir, std::move(tool), std::move(arguments)));
  }
  // A missing staging folder counts as clean, as do entries without the "try-" prefix; a single
  // entry with that prefix means a trial left its copy behind.
  bool staging_clean() const {
    const fs::path staging = dirs.plugins_dir() / ".staging";
    if (!fs::exists(staging)) return true;
    for (const auto& e : fs::directory_iterator(staging))
      if (e.path().filename().string().starts_with("try-")) return false;
    return true;
  }
};

TEST_F(Trials, FoldersWithoutAProgramToRun) {
  struct Row {
    const char* name;
    std::string manifest;
    bool ok;
    std::vector<std::string> steps;
  };
  // Three outcomes that start no process: without a manifest the report has no steps, a manifest
  // with errors gives one failed step, and a plugin with nothing to run gives one successful step.
  const Row rows[] = {
      {"no plugin.json", "", false, {}},
      {"validation errors", R"({"id":"decl","name":"D","description":"d","version":"1.0.0"})", false,
       {"校验 false 说明书校验没过，先按 errors 改"}},
      {"declarative",
       R"({"id":"decl","name":"D","description":"d","version":"1.0.0",
           "provides":{"ask":[{"title":"t","sub":"s","prompt":"p"}]}})",
       true,
       {"校验 true 声明式插件（只有技能 / 快捷问），没有程序要跑"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const TryReport r = run(folder(row.name, row.manifest));
    EXPECT_EQ(r.ok, row.ok) << json::to_compact(r.to_json());
    EXPECT_EQ(step_texts(r), row.steps);
    EXPECT_TRUE(r.stderr_tail.empty());
    EXPECT_TRUE(staging_clean());
  }
}

TEST_F(Trials, ProgramFolders) {
  struct Row {
    const char* name;
    std::vector<std::string> behaviour;
    std::optional<std::string> tool;
    bool ok;
    std::vector<std::string> steps;  // without the start's pid
    bool call_result;
  };
  // The manifest declares read_x alone, yet read_status can still be called, and the handshake
  // counts one tool in both cases. With "is-error" the trial fails but keeps the call's result;
  // with "silent" it fails in the handshake, so there is no call and no result.
  const Row rows[] = {
      {"a banner before the protocol", {"banner"}, "read_x", true,
       {"握手（initialize + tools/list） true 报上来 1 个工具（说明书里声明的）", "调用 read_x true 成功"},
       true},
      {"no tool: no call", {"normal"}, std::nullopt, true,
       {"握手（initialize + tools/list） true 报上来 1 个工具（说明书里声明的）"}, false},
      {"a hidden tool is still called", {"normal"}, "read_status", true,
       {"握手（initialize + tools/list） true 报上来 1 个工具（说明书里声明的）", "调用 read_status true 成功"},
       true},
      {"isError", {"is-error"}, "read_x", false,
       {"握手（initialize + tools/list） true 报上来 1 个工具（说明书里声明的）",
        "调用 read_x false 工具返回 isError=true"},
       true},
      {"silent", {"silent"}, "read_x", false,
       {"握手（initialize + tools/list） false 1 秒没有回应；检查程序是不是按行读写 JSON-RPC、有没有往标准输出打别的东西"},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const TryReport r = run(folder(row.name, program_manifest(row.behaviour)), row.tool);
    EXPECT_EQ(r.ok, row.ok) << json::to_compact(r.to_json());
    // The lines below index the first step and skip past it, so an empty report has to end the
    // test here.
    ASSERT_FALSE(r.steps.empty());
    EXPECT_EQ(r.steps[0].step, "启动");
    EXPECT_TRUE(r.steps[0].ok);
    const std::vector<std::string> texts = step_texts(r);
    // The start's detail holds a pid that differs on each run, so that step is checked on its own
    // above and the comparison begins with the second.
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.end()), row.steps);
    EXPECT_EQ(r.call_result.has_value(), row.call_result);
    // Without a call the key is absent from the JSON, not present with a null.
    EXPECT_EQ(r.to_json().as_object().find("call_result") != nullptr, row.call_result);
    EXPECT_TRUE(staging_clean());
    // The detail reads "pid N", so dropping four characters leaves the number: "pid 4312" gives
    // 4312.
    const int pid = std::stoi(r.steps[0].detail.substr(4));
    EXPECT_TRUE(halvane_test::process_gone(pid)) << "no process of the trial remains";
    if (std::string(row.name) == "silent") {
      // The step must have lasted about the whole one-second limit; 950 leaves 50 ms of slack for
      // how the time is measured.
      EXPECT_GE(r.steps[1].ms, 950u);
    }
    if (std::string(row.name).starts_with("a banner")) {
      // A line on stdout that is not part of the protocol is moved to the tail with a prefix, and
      // the handshake still succeeds.
      EXPECT_NE(std::ranges::find(r.stderr_tail, "[stdout 非协议输出] hello from the plugin"),
                r.stderr_tail.end())
          << fmt::format("{}", fmt::join(r.stderr_tail, "|"));
    }
  }
}

TEST_F(Trials, TheTailIsTheLastSixtyLinesTheLogKept) {
  std::vector<std::string> behaviour{"stderr"};
  // Passes the sizes 1 to 500 to the plugin. The tail is expected to run from the line of 341
  // characters to the one of 400, which is 400 - 341 + 1 = 60 lines. It ends at 400 and not at 500
  // because it is cut from what the log kept.
  for (int i = 1; i <= 500; ++i) behaviour.push_back(std::to_string(i));
  const TryReport r = run(folder("chatty", program_manifest(behaviour)));
  ASSERT_EQ(r.stderr_tail.size(), 60u);
  EXPECT_EQ(r.stderr_tail.front(), std::string(341, 'e'));
  EXPECT_EQ(r.stderr_tail.back(), std::string(400, 'e'));
}

TEST_F(Trials, AProgramThatCannotStart) {
  const fs::path dir = folder("nostart", R"({"id":"demo","name":"Demo","description":"d",
      "tools":["read_x"],"version":"1.0.0","run":{"command":"./run.sh"}})");
  std::ofstream(dir / "run.sh") << "#!/bin/sh\n";
  // Read and write without execute: the script exists and has a valid first line, but the system
  // refuses to run it.
  fs::permissions(dir / "run.sh", fs::perms::owner_read | fs::perms::owner_write);
  const TryReport r = run(dir);
  EXPECT_FALSE(r.ok);
  // A failed start ends the trial, so no handshake step follows it.
  ASSERT_EQ(r.steps.size(), 1u) << json::to_compact(r.to_json());
  EXPECT_EQ(r.steps[0].step, "启动");
  EXPECT_FALSE(r.steps[0].ok);
  EXPECT_TRUE(r.steps[0].detail.starts_with("启动插件程序失败（")) << r.steps[0].detail;
  EXPECT_TRUE(r.stderr_tail.empty());
  EXPECT_TRUE(staging_clean());
}

TEST_F(Trials, AnInstalledRunningPluginIsLeftAlone) {
  dirs.write_plugin("demo", program_manifest({"normal"}));
  fs::copy_file(halvane_test::kTestPlugin, dirs.plugins_dir() / "demo" / "mcp_plugin.py");
  // The fixture's first host was built before "demo" was on disk; this replaces it with one built
  // over the folder as it is now.
  SetUp();
  // Calling a tool gets the plugin running, so there is a pid and a log file to compare against
  // later.
  const auto started = loop.run(host->caller().call_tool("demo", "read_x", json::Object{}));
  ASSERT_TRUE(started) << started.error().joined();
  const auto before = host->records().rt("demo")->state();
  const fs::path log = dirs.data_dir() / "logs" / "plugins" / "demo.log";
  const auto log_size = fs::file_size(log);
  const std::string settings_before = dirs.read_settings();

  // The trial folder carries the same id, "demo", as the installed plugin. Any mix-up between the
  // two would show in the pid, state, log size or settings recorded above.
  const TryReport r = run(folder("again", program_manifest({"normal"})), "read_x");
  EXPECT_TRUE(r.ok) << json::to_compact(r.to_json());
  EXPECT_NE(r.steps[0].detail, fmt::format("pid {}", *before.pid)) << "a second process";
  const auto after = host->records().rt("demo")->state();
  EXPECT_EQ(after.pid, before.pid);
  EXPECT_EQ(after.state, before.state);
  // An unchanged record could still name a dead process, so the process itself is checked too.
  EXPECT_FALSE(halvane_test::process_gone(static_cast<pid_t>(*before.pid)));
  EXPECT_EQ(fs::file_size(log), log_size);
  EXPECT_EQ(dirs.read_settings(), settings_before);
}

TEST_F(Trials, BadInputs) {
  const fs::path file = dirs.data_dir() / "plain.txt";
  std::ofstream(file) << "x";
  // The bytes FF and FE occur in no valid UTF-8 text, so the manifest cannot be read as JSON.
  const fs::path not_utf8 = folder("not-utf8", "{\"id\":\"\xff\xfe\"}");
  // Five MiB of one unclosed string: too large for a manifest, and malformed as well.
  const fs::path huge = folder("huge", "{\"id\":\"" + std::string(5 * 1024 * 1024, 'x'));
  const fs::path rows[] = {dirs.data_dir() / "absent", "relative/dir", file, not_utf8, huge};
  for (const auto& dir : rows) {
    SCOPED_TRACE(dir.string());
    const TryReport r = run(dir, "read_x");
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.validation.errors.empty());
    // A bad input may be turned away before the first step or in the checking step, but it must
    // not get as far as starting a program.
    EXPECT_TRUE(r.steps.empty() || (r.steps.size() == 1 && r.steps[0].step == "校验"))
        << json::to_compact(r.to_json());
    EXPECT_TRUE(staging_clean());
  }
}

TEST_F(Trials, ArgumentsThatAreNotAnObjectAreSentEmpty) {
  const TryReport r = run(folder("args", program_manifest({"normal"})), "read_x", json::Value(5));
  ASSERT_TRUE(r.call_result) << json::to_compact(r.to_json());
  // The plugin echoes the request as text inside its result, so the quotes appear escaped. The
  // number 5 was passed in, and {} is what the plugin received.
  EXPECT_NE(json::to_compact(*r.call_result).find(R"(\"arguments\": {})"), std::string::npos)
      << json::to_compact(*r.call_result);
}

}  // namespace
