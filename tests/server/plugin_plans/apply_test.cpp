// Confirmed plugin plans through POST /api/plugins/apply on the real router,
// the real plan store and a real host over temporary data folders: plans are
// made by the previews, program plugins are small Python programs that leave
// marker files, and the supervisor runs on a loop of the test's own.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/async/loop_thread.hpp"
#include "plugins/host/plugin_state.hpp"
#include "core/hash/sha256.hpp"
#include "core/record/write.hpp"
#include "plugins/host/plugin_host.hpp"
#include "plugins/host/supervisor.hpp"
#include "plugins/registry/downloads.hpp"
#include "plugins/registry/local_dirs.hpp"
#include "plugins/store/install.hpp"
#include "plugins/store/plugin_files.hpp"
#include "plugins/store/plugin_log.hpp"
#include "server/app_state.hpp"
#include "server/plans/apply_plan.hpp"
#include "server/plans/outside_appliers.hpp"
#include "server/plans/plan_store.hpp"
#include "server/plugin_plans/apply.hpp"
#include "server/plugin_plans/preview.hpp"
#include "server/plugins_api/remote_change.hpp"
#include "server/routes/app_router.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/support/router_harness.hpp"
#include "platform/child_process.hpp"
#include "support/app/make_app_state.hpp"
#include "support/child_process.hpp"
#include "support/raw_zip.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"
#include "server/support/request_headers.hpp"
#include "server/support/error_body.hpp"
#include "server/support/skills_plugin.hpp"

namespace {

namespace fs = std::filesystem;
namespace registry = quarn_plugins::registry;
namespace store = quarn_plugins::store;
using halvane::plugin_plans::ApplySeams;
using halvane::plugin_plans::ApplyStep;
using halvane_test::HttpReply;
using ordered = nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

using halvane_test::kJson;
using halvane_test::kSkill;
const std::string kStartNote =
    "程序式插件会在几秒内由后台托管拉起；工具以 plugin__<id>__<工具名> 出现在 /mcp "
    "能力清单（有的 AI 助手要重连 MCP 才刷新）";
const std::string kSkillsNote = "插件带技能：到 AI 助手页对已接入的助手点「更新」，技能才会同步过去";
const std::string kExpired = std::string(halvane::plans::kPlanExpired);

// A program plugin: appends a line to `marker` when it starts, writes into
// its own folder in mode "writes", answers nothing in mode "silent" and ends
// right after its handshake in mode "exits".
std::string program(const fs::path& marker) {
  return fmt::format(R"(import json, os, sys
mode = sys.argv[1] if len(sys.argv) > 1 else "normal"
with open("{}", "a") as f:
    f.write("ran\n")
if mode == "writes":
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "written.txt"), "w") as f:
        f.write("mine")
for line in sys.stdin:
    msg = json.loads(line)
    if mode == "silent" or "id" not in msg:
        continue
    method = msg.get("method")
    if method == "initialize":
        result = {{"protocolVersion": "2024-11-05", "capabilities": {{"tools": {{}}}},
                  "serverInfo": {{"name": "t", "version": "1"}}}}
    elif method == "tools/list":
        result = {{"tools": [{{"name": "read_a", "description": "d",
                              "inputSchema": {{"type": "object"}},
                              "annotations": {{"readOnlyHint": True}}}}]}}
    else:
        result = {{}}
    sys.stdout.write(json.dumps({{"jsonrpc": "2.0", "id": msg["id"], "result": result}}) + "\n")
    sys.stdout.flush()
    if mode == "exits" and method == "tools/list":
        sys.exit(0)
)",
                     marker.string());
}

std::string program_manifest(std::string_view id, std::string_view version,
                             std::string_view mode = "normal", std::string_view extra = "") {
  return fmt::format(
      R"({{"id":"{}","name":"程序","description":"d","version":"{}","tools":["read_a"],)"
      R"("run":{{"command":"python3","args":["main.py","{}"]}}{}}})",
      id, version, mode, extra);
}

using halvane_test::skills_manifest;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The message of a JSON error reply; the body itself when it is text.
using halvane_test::error_of;

// Each listed file of a folder with its bytes.
std::vector<std::pair<std::string, std::string>> contents(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  auto listing = store::list_files(dir);
  EXPECT_TRUE(listing.has_value()) << dir;
  if (!listing) return out;
  for (const auto& rel : listing->files) out.emplace_back(rel.string(), read_text(dir / rel));
  return out;
}

class PluginApply : public ::testing::Test {
 protected:
  void SetUp() override {
    // Plugin programs start through the launcher beside the program.
    quarn_platform::set_launcher_path(halvane_test::halvane_bin().parent_path() /
                                      quarn_platform::kLauncherName);
    // Installed before the state is built: "notes" 1.2.0 with a kept 1.1.0.
    dir_.write("data/plugins/notes/plugin.json", skills_manifest("notes", "1.2.0"));
    dir_.write("data/plugins/notes/skills/daily/SKILL.md", kSkill);
    dir_.write("data/plugins/.prev/notes/plugin.json", skills_manifest("notes", "1.1.0"));
    state_ = halvane_test::make_app_state(dir_);
    // The program's host, but with a short handshake for the trial rows.
    quarn_plugins::host::HostSetup setup{.data_dir = dir_.data_dir(),
                                         .app_version = state_->plugins->app_version(),
                                         .listen_addr = state_->bound_addr,
                                         .handshake_limit = 1s};
    host_ = std::make_shared<quarn_plugins::host::PluginHost>(std::move(setup));
    state_->plugins = host_;
    state_->runtime->plugins = host_;
    state_->plugin_previews = halvane::plugin_plans::plugin_plan_previews(host_);
  }

  void TearDown() override {
    server_.reset();
    if (supervisor_) {
      halvane_test::run_awaitable(host_->supervisor().shutdown());
      guard_.reset();
      loop_.stop();
      supervisor_->join();
    }
  }

  // Serves with these seams in the apply.
  void serve(ApplySeams seams = {}) {
    state_->plugin_plans = halvane::plugin_plans::plugin_plan_applier(host_, std::move(seams));
    server_ = std::make_unique<halvane_test::TestServer>(halvane::routes::app_service(state_));
  }

  void supervise(std::chrono::milliseconds period = 100ms) {
    guard_.emplace(loop_.get_executor());
    quarn_plugins::host::spawn_supervisor(host_, loop_.get_executor(), {.period = period});
    supervisor_.emplace([this] {
      const quarn_core::LoopThreadMark mark;
      loop_.run();
    });
  }

  HttpReply post(std::string_view target, const nlohmann::json& body, Headers headers = kJson) {
    halvane_test::TestClient client(server_->port());
    return client.request("POST", target, std::move(headers), body.dump());
  }

  // The id of an executable plan for `body`.
  std::string plan(const nlohmann::json& body) {
    const auto r = post("/api/plugins/plan", body);
    EXPECT_EQ(r.status, 200u) << r.body;
    const auto reply = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_TRUE(reply.is_object() && reply.contains("plan_id")) << r.body;
    return reply.is_object() ? reply.value("plan_id", "") : "";
  }
  std::string install_plan(const std::string& path) {
    return plan({{"action", "install"}, {"path", path}});
  }

  HttpReply apply(const std::string& plan_id, Headers headers = kJson) {
    return post("/api/plugins/apply", {{"plan_id", plan_id}}, std::move(headers));
  }
  // The reply of an apply that must succeed.
  ordered applied(const std::string& plan_id) {
    const auto r = apply(plan_id);
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.status == 200u ? ordered::parse(r.body) : ordered::object();
  }

  // A plugin folder below the work folder.
  fs::path source(std::string_view name, std::string_view manifest,
                  std::vector<std::pair<std::string, std::string>> files = {}) {
    const std::string rel = "work/" + std::string(name);
    dir_.write(rel + "/plugin.json", manifest);
    for (const auto& [file, text] : files) dir_.write(rel + "/" + file, text);
    return dir_.root() / rel;
  }
  fs::path program_source(std::string_view id, std::string_view version,
                          std::string_view mode = "normal") {
    return source(id, program_manifest(id, version, mode), {{"main.py", program(marker())}});
  }

  [[nodiscard]] fs::path plugins_dir() const { return host_->paths().plugins_dir; }
  [[nodiscard]] fs::path marker() const { return dir_.root() / "ran.txt"; }
  [[nodiscard]] std::string last_log_line(std::string_view id) const {
    const auto lines = store::tail_log(host_->paths(), id, 1);
    return lines.empty() ? "" : lines.back();
  }
  // Working folders of applies that were left behind.
  [[nodiscard]] Strings apply_leftovers() const {
    Strings out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(plugins_dir() / ".staging", ec))
      if (e.path().filename().string().starts_with("apply-")) out.push_back(e.path().string());
    return out;
  }

  halvane_test::TempDir dir_;
  std::shared_ptr<halvane::AppState> state_;
  std::shared_ptr<quarn_plugins::host::PluginHost> host_;
  std::unique_ptr<halvane_test::TestServer> server_;
  boost::asio::io_context loop_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::optional<std::thread> supervisor_;
};

// A first install from a folder, then an upgrade: replies, log lines, the
// remembered folder, the trial's marker and the supervisor's start.
TEST_F(PluginApply, InstallThenUpgradeFromAFolder) {
  serve();
  const fs::path dir = program_source("prog", "1.0.0");
  const std::string first = install_plan(dir.string());
  EXPECT_FALSE(fs::exists(marker())) << "the preview ran the program";

  const HttpReply r = apply(first);
  ASSERT_EQ(r.status, 200u) << r.body;
  const ordered reply = ordered::parse(r.body);
  Strings keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Strings{"ok", "plan_id", "action", "summary", "details"}));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["plan_id"], first);
  EXPECT_EQ(reply["action"], "install_plugin");
  EXPECT_EQ(reply["summary"], "已安装插件「程序」1.0.0");
  EXPECT_EQ(reply["details"], (ordered{{"install",
                                      {{"dir", (plugins_dir() / "prog").string()},
                                       {"id", "prog"},
                                       {"previous_version", nullptr},
                                       {"version", "1.0.0"}}},
                                     {"notes", {kStartNote}}}));
  EXPECT_EQ(read_text(marker()), "ran\n") << "the trial runs once, at the apply";
  EXPECT_TRUE(last_log_line("prog").ends_with("[本体] 已安装 1.0.0")) << last_log_line("prog");
  EXPECT_EQ(host_->records().setting_of("prog").source, dir.string());
  const Strings remembered = registry::local_dirs(host_->paths());
  EXPECT_NE(std::ranges::find(remembered, (dir_.root() / "work").string()), remembered.end());
  EXPECT_EQ(apply_leftovers(), Strings{});

  const HttpReply again = apply(first);
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(error_of(again), kExpired);

  supervise();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string seen;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto info = host_->records().info("prog");
    seen = info ? std::string(quarn_plugins::host::state_word(info->state)) : "none";
    if (seen == "running") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(seen, "running");

  const fs::path next = source("prog-next", program_manifest("prog", "1.1.0", "normal",
                                                             R"(,"skills":["skills/daily"])"),
                               {{"main.py", program(marker())}, {"skills/daily/SKILL.md", kSkill}});
  const ordered upgraded = applied(install_plan(next.string()));
  EXPECT_EQ(upgraded["summary"], "已把插件「程序」从 1.0.0 升级到 1.1.0");
  EXPECT_EQ(upgraded["details"]["install"]["previous_version"], "1.0.0");
  EXPECT_EQ(upgraded["details"]["notes"], (ordered{kStartNote, kSkillsNote}));
  // The supervisor may log the new version's start after it.
  const auto lines = store::tail_log(host_->paths(), "prog", 5);
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.ends_with("[本体] 已安装 1.1.0（从 1.0.0 升级）");
  })) << fmt::format("{}", fmt::join(lines, "\n"));
}

// What the apply checks again, each found on the private copy before
// anything is installed; the plan is used up either way.
TEST_F(PluginApply, ChangesSinceThePreviewAreRefused) {
  serve();
  const fs::path bin = dir_.root() / "bin";
  fs::create_directories(bin);
  const std::string old_path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  struct Row {
    const char* name;
    std::string id;
    std::function<fs::path()> make;            // the source, before the preview
    std::function<void(const fs::path&)> change;  // after it
    std::string error;                          // the whole text, or its start
    bool whole = true;
  };
  const auto tool = bin / "gone-tool";
  const std::vector<Row> rows = {
      {"a file edited", "edited",
       [&] { return source("edited", skills_manifest("edited", "1.0.0"), {{"skills/daily/SKILL.md", kSkill}}); },
       [](const fs::path& d) { std::ofstream(d / "skills/daily/SKILL.md", std::ios::app) << "更多"; },
       std::string(halvane::plugin_plans::kFilesChanged)},
      {"the id changed, which is found before the fingerprint", "renamed",
       [&] { return source("renamed", skills_manifest("renamed", "1.0.0"), {{"skills/daily/SKILL.md", kSkill}}); },
       [](const fs::path& d) { std::ofstream(d / "plugin.json") << skills_manifest("other", "1.0.0"); },
       "预览之后插件 id 变了（renamed → other），请重新出计划"},
      {"the command is gone from PATH", "tooled",
       [&] {
         std::ofstream(tool) << "#!/bin/sh\n";
         fs::permissions(tool, fs::perms::owner_all);
         return source("tooled", R"({"id":"tooled","name":"工具","description":"d","version":"1.0.0",)"
                                 R"("tools":["read_a"],"run":{"command":"gone-tool"}})");
       },
       [&](const fs::path&) { fs::remove(tool); },
       "二次校验没过：本机找不到命令「gone-tool」（", false},
      {"a handshake that never answers", "quiet",
       [&] { return program_source("quiet", "1.0.0", "silent"); },
       [](const fs::path&) {},
       "试跑没通过（握手（initialize + tools/list）：1 秒没有回应；检查程序是不是按行读写 "
       "JSON-RPC、有没有往标准输出打别的东西）；没有安装，先用 quarn_plugin_try 排错"},
      {"the installed folder itself", "notes",
       [&] { return plugins_dir() / "notes"; },
       [](const fs::path&) {},
       std::string(store::kReinstallFromInstalled)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = row.make();
    const std::string id = install_plan(dir.string());
    row.change(dir);
    const HttpReply r = apply(id);
    EXPECT_EQ(r.status, 400u) << r.body;
    if (row.whole) {
      EXPECT_EQ(error_of(r), row.error);
    } else {
      EXPECT_TRUE(error_of(r).starts_with(row.error)) << error_of(r);
    }
    if (row.id == "notes") {
      EXPECT_EQ(host_->records().info("notes")->version, "1.2.0");
      EXPECT_EQ(store::prev_version(host_->paths(), "notes"), "1.1.0");
    } else {
      EXPECT_FALSE(fs::exists(plugins_dir() / row.id));
      EXPECT_FALSE(host_->records().is_installed(row.id));
    }
    EXPECT_EQ(error_of(apply(id)), kExpired);
    EXPECT_EQ(apply_leftovers(), Strings{});
  }
  ::setenv("PATH", old_path.c_str(), 1);
}

// The trial runs a throwaway copy: what the program writes there is not
// installed, and the source is untouched.
TEST_F(PluginApply, TheTrialsWritesStayOutOfTheInstall) {
  serve();
  const fs::path dir = program_source("scribe", "1.0.0", "writes");
  const auto previewed = contents(dir);
  applied(install_plan(dir.string()));
  EXPECT_EQ(read_text(marker()), "ran\n");
  EXPECT_EQ(contents(plugins_dir() / "scribe"), previewed);
  EXPECT_EQ(contents(dir), previewed);
}

// A source file replaced once the copy has been checked: the checked copy is
// what lands. The change lock is free while the checks run.
TEST_F(PluginApply, TheCheckedCopyIsWhatIsInstalled) {
  const fs::path dir = source("swap", skills_manifest("swap", "1.0.0"), {{"skills/daily/SKILL.md", kSkill}});
  bool lock_was_free = false;
  serve({.after_step = [&](std::string_view, ApplyStep step) {
    if (step != ApplyStep::checked) return;
    lock_was_free = host_->records().change_lock().try_lock().has_value();
    std::ofstream(dir / "skills/daily/SKILL.md") << "换过的";
  }});
  applied(install_plan(dir.string()));
  EXPECT_TRUE(lock_was_free);
  EXPECT_EQ(read_text(plugins_dir() / "swap/skills/daily/SKILL.md"), kSkill);
}

TEST_F(PluginApply, RollbackTwiceThenUninstall) {
  serve();
  const auto rollback = [&] { return applied(plan({{"action", "rollback"}, {"id", "notes"}})); };
  const ordered back = rollback();
  EXPECT_EQ(back["action"], "rollback_plugin");
  EXPECT_EQ(back["summary"], "已把插件「笔记」从 1.2.0 回退到 1.1.0");
  EXPECT_EQ(back["details"], (ordered{{"from_version", "1.2.0"}, {"id", "notes"}, {"to_version", "1.1.0"}}));
  EXPECT_TRUE(last_log_line("notes").ends_with("[本体] 已从 1.2.0 回退到 1.1.0")) << last_log_line("notes");
  EXPECT_EQ(host_->records().info("notes")->version, "1.1.0");

  const ordered forth = rollback();
  EXPECT_EQ(forth["summary"], "已把插件「笔记」从 1.1.0 回退到 1.2.0");
  EXPECT_EQ(host_->records().info("notes")->version, "1.2.0");

  const ordered gone = applied(plan({{"action", "uninstall"}, {"id", "notes"}}));
  const std::string trash = gone["details"]["trash"];
  EXPECT_TRUE(trash.starts_with((plugins_dir() / ".trash" / "notes-").string())) << trash;
  EXPECT_EQ(gone["summary"], "已卸载插件「笔记」，文件挪到 " + trash);
  EXPECT_EQ(gone["details"], (ordered{{"id", "notes"}, {"trash", trash}}));
  EXPECT_TRUE(fs::exists(fs::path(trash) / "current" / "plugin.json"));
  EXPECT_FALSE(host_->records().is_installed("notes"));
  EXPECT_TRUE(last_log_line("notes").ends_with("[本体] 已卸载，文件挪到 " + trash)) << last_log_line("notes");
}

// Install and uninstall, again and again, of a program that ends right after
// its handshake, so the supervisor keeps starting it: each uninstall lingers
// after its move, while passes hand out starts of the record it is dropping.
// Every other cycle uninstalls at once, whatever the supervisor is doing, the
// others once it has started the program. A start waits for the change and then
// finds its record gone, so none runs against the moved folder and none makes
// the plugin's folder again: nothing of the plugin is left, on disk or in a
// host reading the folder afresh.
TEST_F(PluginApply, UninstallsAmidRestartsLeaveNoGhost) {
  constexpr auto kPeriod = 10ms;
  constexpr int kCycles = 8;
  serve({.after_step = [period = kPeriod](std::string_view, ApplyStep step) {
    if (step == ApplyStep::changed) std::this_thread::sleep_for(3 * period);
  }});
  supervise(kPeriod);
  const fs::path dir = program_source("flicker", "1.0.0", "exits");
  const auto runs = [&] {
    const std::string text = read_text(marker());
    return std::ranges::count(text, '\n');
  };
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    // The install's trial runs the program once; a start by the supervisor adds a run.
    const auto trialled = runs() + 1;
    applied(install_plan(dir.string()));
    if (cycle % 2 == 1) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (runs() <= trialled && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
      ASSERT_GT(runs(), trialled) << "the supervisor never started cycle " << cycle << "'s install";
    }
    applied(plan({{"action", "uninstall"}, {"id", "flicker"}}));
    ASSERT_FALSE(fs::exists(plugins_dir() / "flicker")) << "after cycle " << cycle;
  }
  // Passes after the last change: a start still queued finds nothing to start.
  std::this_thread::sleep_for(5 * kPeriod);

  EXPECT_FALSE(fs::exists(plugins_dir() / "flicker"));
  EXPECT_FALSE(host_->records().is_installed("flicker"));
  const auto listed = [](const std::vector<quarn_plugins::host::PluginInfo>& infos) {
    Strings ids;
    for (const auto& info : infos) ids.push_back(info.id);
    return ids;
  };
  EXPECT_EQ(listed(host_->records().list()), Strings{"notes"});
  quarn_plugins::host::PluginHost fresh({.data_dir = dir_.data_dir()});
  EXPECT_EQ(listed(fresh.records().list()), Strings{"notes"});
  // No start met a folder that was gone: neither its state folder nor its program.
  for (const std::string& line : store::tail_log(host_->paths(), "flicker", 10'000))
    EXPECT_EQ(line.find("No such file"), std::string::npos) << line;
}

// A downloaded package is described by its record and its folder is not
// remembered as a development folder.
TEST_F(PluginApply, ADownloadedPackageIsNotRemembered) {
  serve();
  const fs::path folder = host_->paths().registry_download_dir();
  fs::create_directories(folder);
  const std::string zip = halvane_test::raw_zip(
      {{"plugin.json", skills_manifest("pk", "1.0.0")}, {"skills/daily/SKILL.md", kSkill}});
  const fs::path package = folder / "pk-1.0.0-20260101000000.zip";
  std::ofstream(package, std::ios::binary) << zip;
  const registry::DownloadMeta meta{.source_id = "src-0123456789",
                                    .source_name = "mine",
                                    .index_url = "http://192.168.1.5/index.json",
                                    .zip_url = "http://192.168.1.5/pk.zip",
                                    .plugin_id = "pk",
                                    .version = "1.0.0",
                                    .sha256 = quarn_core::hash::sha256_hex(zip),
                                    .size = zip.size(),
                                    .insecure = true};
  std::ofstream(registry::sidecar(package), std::ios::binary) << quarn_core::record::to_pretty(meta);

  const ordered done = applied(install_plan(package.string()));
  EXPECT_EQ(done["summary"], "已安装插件「笔记」1.0.0");
  EXPECT_EQ(done["details"]["notes"], (ordered{kStartNote, kSkillsNote}));
  EXPECT_EQ(host_->records().setting_of("pk").source, "订阅源「mine」http://192.168.1.5/pk.zip");
  const Strings remembered = registry::local_dirs(host_->paths());
  EXPECT_EQ(std::ranges::find(remembered, folder.string()), remembered.end());
  EXPECT_EQ(std::ranges::find(remembered, folder.parent_path().string()), remembered.end());
  EXPECT_EQ(apply_leftovers(), Strings{});
}

// Two confirmations at once: the stop, the change and the reload of one
// never interleave with the other's, though the first lingers after its stop.
TEST_F(PluginApply, TwoAppliesAtOnceChangeOneAfterTheOther) {
  std::mutex mutex;
  std::vector<std::pair<std::string, ApplyStep>> seen;
  serve({.after_step = [&](std::string_view id, ApplyStep step) {
    if (step == ApplyStep::checked) return;
    {
      const std::lock_guard lock(mutex);
      seen.emplace_back(std::string(id), step);
    }
    if (step == ApplyStep::stopped) std::this_thread::sleep_for(300ms);
  }});
  const std::string a = install_plan(source("alpha", skills_manifest("alpha", "1.0.0"),
                                            {{"skills/daily/SKILL.md", kSkill}}).string());
  const std::string b = plan({{"action", "rollback"}, {"id", "notes"}});
  HttpReply ra;
  HttpReply rb;
  std::thread other([&] { ra = apply(a); });
  rb = apply(b);
  other.join();
  EXPECT_EQ(ra.status, 200u) << ra.body;
  EXPECT_EQ(rb.status, 200u) << rb.body;

  ASSERT_EQ(seen.size(), 6u);
  const std::string first = seen[0].first;
  const std::string second = first == "alpha" ? "notes" : "alpha";
  const std::vector<std::pair<std::string, ApplyStep>> expected = {
      {first, ApplyStep::stopped},   {first, ApplyStep::changed},  {first, ApplyStep::reloaded},
      {second, ApplyStep::stopped},  {second, ApplyStep::changed}, {second, ApplyStep::reloaded}};
  EXPECT_EQ(seen, expected);
}

// Refusals of the route, each before anything is applied.
TEST_F(PluginApply, RefusalsOfTheRoute) {
  serve();
  const std::string held = plan({{"action", "rollback"}, {"id", "notes"}});
  auto push = state_->plans->create_card(
      "push_project",
      halvane::plans::PlanAction(std::shared_ptr<const halvane::plans::PushPlan>(
          std::make_shared<halvane::plans::PushProjectPlan>(halvane::push::Target{}, "t"))));
  ASSERT_TRUE(push.has_value());
  const std::string pushed = push->id;

  struct Row {
    const char* name;
    std::string body;
    Headers headers;
    unsigned status;
    std::string error;  // for the body rejection, a part of it
  };
  const Headers remote{{"Host", "192.168.1.20:8620"}, {"Content-Type", "application/json"}};
  const std::vector<Row> rows = {
      {"a remote caller", ordered{{"plan_id", held}}.dump(), remote, 403,
       std::string(halvane::plugins_api::kRemoteChangeRefusal)},
      {"no plan_id", R"({"id":"x"})", kJson, 422, "missing field `plan_id`"},
      {"an unknown id", R"({"plan_id":"plan-000000-0001-00"})", kJson, 400, kExpired},
      {"a push plan", ordered{{"plan_id", pushed}}.dump(), kJson, 400,
       fmt::format("计划 {} 不是插件变更计划，请在出这个计划的地方确认执行", pushed)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    halvane_test::TestClient client(server_->port());
    const auto r = client.request("POST", "/api/plugins/apply", row.headers, row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.status == 422) {
      EXPECT_NE(error_of(r).find(row.error), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(error_of(r), row.error);
    }
  }
  EXPECT_TRUE(state_->plans->holds(held));
  EXPECT_TRUE(state_->plans->holds(pushed));
  EXPECT_EQ(host_->records().info("notes")->version, "1.2.0");
}

}  // namespace
