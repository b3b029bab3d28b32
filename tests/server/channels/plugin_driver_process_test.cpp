// The real halvane-bin over a data directory holding a Python driver plugin
// and a channel that uses it: the plugin is started on the first call, the
// channel probe and a tag read are answered by it, and a server killed
// outright takes the plugin with it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/channel/config.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "server/runtime/collect_config.hpp"
#include "server/support/router_harness.hpp"
#include "support/project_dir.hpp"
#include "support/running_process.hpp"
#include "support/served_program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace core_json = quarn_core::json;
using namespace std::chrono_literals;

const fs::path kTestPlugin = fs::path(HALVANE_TESTS_DIR) / "plugins" / "fixtures" / "mcp_plugin.py";

// Gone, or a zombie left for its new parent to reap.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The command name stands in parentheses and may itself hold spaces or ")", so the search runs
  // from the end. In "4321 (python3) Z 1" the last ")" is at index 13 and the state letter at 15,
  // which is why the line must be longer than close + 2.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Polls process_gone every 10 ms for up to 10 s, since the signal to the plugin and its exit come
// some time after the server's own end. The steady clock keeps the limit right if the system time
// is changed.
bool gone_soon(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct PluginDriverProcess : ::testing::Test {
  halvane_test::TempDir tmp;

  fs::path plugin_dir() const { return tmp.data_dir() / "plugins" / "drv"; }

  // The driver plugin "drv" of version 3.1.4, channel c1 on it, tag T1 on c1.
  void write_project(const std::vector<std::string>& extra_args) const {
    // These words become the plugin's command line after python3. The version here must agree with
    // the one in the manifest below, and extra_args go last.
    std::vector<std::string> args{kTestPlugin.string(), "driver", "3.1.4"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    core_json::Array quoted;
    for (const auto& a : args) quoted.emplace_back(a);
    fs::create_directories(plugin_dir());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a server can read it. Doubled braces are literal braces to fmt; the single {} takes
    // the argument list, written by the JSON emitter so that paths are quoted and escaped
    // properly.
    std::ofstream(plugin_dir() / "plugin.json") << fmt::format(
        R"({{"id":"drv","name":"演示驱动","description":"d","version":"3.1.4",)"
        R"("run":{{"command":"python3","args":{}}},"tools":["probe","read_points"],)"
        R"("provides":{{"driver":{{"protocol":"demo_bus","probe":"probe","read":"read_points",)"
        R"("protocol_meta":{{"protocol":"demo_bus","display_name":"演示总线"}}}}}}}})",
        core_json::to_compact(core_json::Value(std::move(quoted))));

    quarn_core::channel::ChannelConfig channel;
    channel.id = channel.name = "c1";
    channel.kind = quarn_core::channel::ChannelKind::plugin_driver;
    channel.plugin_id = "drv";
    channel.protocol = "demo_bus";
    channel.params = core_json::Object{};
    halvane::runtime::CollectConfig config;
    config.channels = {channel};
    // A fatal assertion returns from the enclosing function, which is why write_project has to
    // return void.
    ASSERT_TRUE(halvane::runtime::save_collect_config(tmp.data_dir(), config));

    auto tag = halvane_test::tag_named("T1");
    tag.channel_id = "c1";
    tag.address = "40001";
    halvane_test::ProjectDir(tmp.data_dir()).tags({tag});
  }

  // Reads the id that the plugin leaves in its state folder. The result stays 0 when there is no
  // file or no number in it, so callers must check for a positive value: kill() with 0 would
  // signal the test's own process group.
  pid_t plugin_pid() const {
    pid_t pid = 0;
    std::ifstream(plugin_dir() / "state" / "pid.txt") >> pid;
    return pid;
  }
};

TEST_F(PluginDriverProcess, TheProbeAndATagReadAreAnsweredByThePlugin) {
  write_project({});
  halvane_test::RunningProcess server(halvane_test::served_program(tmp));
  // The port can be read from the error output only after the start message has appeared there.
  ASSERT_TRUE(server.wait_for_err("已启动", 20s)) << server.err();
  const std::uint16_t port = halvane_test::started_port(server.err());
  ASSERT_NE(port, 0) << server.err();

  // The probe and the read use separate clients, so sharing one plugin process cannot depend on
  // sharing a connection.
  halvane_test::TestClient probe_client(port);
  const auto probed = probe_client.request("POST", "/api/channels/c1/probe");
  ASSERT_EQ(probed.status, 200u) << probed.body;
  const auto probe = nlohmann::json::parse(probed.body);
  EXPECT_EQ(probe["online"], true) << probed.body;
  EXPECT_EQ(probe["version"], "3.1.4") << probed.body;

  halvane_test::TestClient read_client(port);
  const auto read = read_client.request("POST", "/api/tags/T1/read");
  ASSERT_EQ(read.status, 200u) << read.body;
  const auto row = nlohmann::json::parse(read.body);
  EXPECT_EQ(row["channel_id"], "c1") << read.body;
  EXPECT_EQ(row["quality"], "good") << read.body;
  EXPECT_EQ(row["value"], 21.5) << read.body;
  EXPECT_FALSE(row.contains("error")) << read.body;

  // One program served both calls: it was started once, on demand.
  std::size_t starts = 0;
  // The plugin's record holds one JSON message per line. Counting "initialize" counts handshakes:
  // a second start for the tag read would make it 2.
  std::ifstream received(plugin_dir() / "state" / "received.jsonl");
  for (std::string line; std::getline(received, line);) {
    const auto message = core_json::parse(line);
    ASSERT_TRUE(message) << line;
    if (*message->as_object().find("method") == core_json::Value("initialize")) ++starts;
  }
  EXPECT_EQ(starts, 1u);

  server.send_signal(SIGTERM);
  EXPECT_FALSE(server.wait(10s).timed_out);
}

TEST_F(PluginDriverProcess, AServerKilledOutrightLeavesNoPluginRunning) {
  // The plugin outlives its closed input, so only the kernel's signal ends it.
  write_project({"--linger"});
  halvane_test::RunningProcess server(halvane_test::served_program(tmp));
  ASSERT_TRUE(server.wait_for_err("已启动", 20s)) << server.err();
  const std::uint16_t port = halvane_test::started_port(server.err());
  ASSERT_NE(port, 0) << server.err();
  halvane_test::TestClient client(port);
  // The read makes the server start the plugin, so the pid file can be read once the reply is in.
  const auto read = client.request("POST", "/api/tags/T1/read");
  ASSERT_EQ(read.status, 200u) << read.body;

  const pid_t plugin = plugin_pid();
  ASSERT_GT(plugin, 0);
  // The plugin must be seen alive before the kill, or one that had ended by itself would make the
  // final check pass for the wrong reason.
  ASSERT_FALSE(process_gone(plugin));
  // SIGKILL cannot be caught, so no shutdown code of the server gets to stop the plugin.
  server.send_signal(SIGKILL);
  EXPECT_FALSE(server.wait(10s).timed_out);
  EXPECT_TRUE(gone_soon(plugin)) << "plugin " << plugin << " still runs";
  // When the expectation above fails, the lingering plugin is ended here so that it does not
  // outlive the test run.
  if (!process_gone(plugin)) ::kill(plugin, SIGKILL);
}

}  // namespace
