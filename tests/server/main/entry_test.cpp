/*
 * Checks the program's entry point from raw arguments to exit status and exact output. Most tests
 * call run in this process with FakeFeatures, whose recorded calls show which feature was reached
 * and with what. Others start the real binary, where argv[0], the working folder or the untouched
 * file system matters. Output texts are compared in full nearly everywhere, so a change of wording
 * in the entry code has to be made here too.
 */
#include "server/main/entry.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "server/support/entry_fakes.hpp"
#include "server/main/server_config.hpp"
#include "support/child_process.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::main::Environment;

// What one run gave back. The two streams are kept apart because several tests require that a
// failure leaves out empty and puts its report in err alone.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the entry in this process against the fakes.
Outcome run_entry(halvane_test::FakeFeatures& fakes, std::vector<std::string> argv,
                  std::map<std::string, std::string> env = {}) {
  // The streams are handed to run in place of the process's own, so nothing has to be redirected.
  // Without an env argument the run sees an empty environment, not that of the test process.
  std::ostringstream out, err;
  const int status =
      halvane::main::run(argv, Environment::of(std::move(env)), fakes.features(), out, err);
  return {status, out.str(), err.str()};
}

// The status tells the three ways apart: 7 comes with a call to the fake client, 0 is the answer
// to -V, and 2 is a command line that was refused. The program name counts by its last path
// component, without regard to case and with .exe allowed, so quarn.tar.gz, .quarn and a folder
// named quarn do not match. The word cli is dropped before the client gets its arguments, while
// names starting with quarn_ or plugin__ are passed on.
TEST(ClientMode, DecidedOnRawArgumentsBeforeParsing) {
  const struct {
    std::vector<std::string> argv;
    // Nullopt means the client must not be called. An empty vector means it is called once with no
    // arguments, as for a bare /x/Quarn.
    std::optional<std::vector<std::string>> want_client;
    int want_status;
  } rows[] = {
      {{"/usr/local/bin/quarn", "tags", "list"}, {{"tags", "list"}}, 7},
      {{"QUARN.exe", "x"}, {{"x"}}, 7},
      {{"/x/Quarn"}, {std::vector<std::string>{}}, 7},
      {{"/x/quarn-server", "-V"}, std::nullopt, 0},
      {{"/x/.quarn", "-V"}, std::nullopt, 0},
      {{"/x/quarn.tar.gz", "-V"}, std::nullopt, 0},
      {{"/x/quarn/halvane-bin", "-V"}, std::nullopt, 0},
      {{"halvane-bin", "cli"}, {std::vector<std::string>{}}, 7},
      {{"halvane-bin", "cli", "status"}, {{"status"}}, 7},
      {{"halvane-bin", "quarn_"}, {{"quarn_"}}, 7},
      {{"halvane-bin", "quarn_tags_list", "x"}, {{"quarn_tags_list", "x"}}, 7},
      {{"halvane-bin", "plugin__a__b"}, {{"plugin__a__b"}}, 7},
      {{"halvane-bin", "plugin_x"}, std::nullopt, 2},
      {{"halvane-bin", "quarn"}, std::nullopt, 2},
      {{"halvane-bin", "--data-dir", "/tmp/d", "cli", "status"}, {{"status"}}, 7},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.argv));
    // New fakes for each row, so the call counts below start at zero.
    halvane_test::FakeFeatures fakes;
    const auto got = run_entry(fakes, row.argv);
    EXPECT_EQ(got.status, row.want_status) << got.err;
    if (row.want_client) {
      // Stops the test here when there was no call, since the next line indexes the first one.
      ASSERT_EQ(fakes.client_calls.size(), 1u);
      EXPECT_EQ(fakes.client_calls[0], *row.want_client);
    } else {
      EXPECT_TRUE(fakes.client_calls.empty());
    }
    EXPECT_TRUE(fakes.served.empty());
  }
}

// The same decision made by the real binary, reached by link name, by a given argv[0] and by a
// tool name as first argument.
TEST(ClientMode, RealProgramThroughALinkNamedQuarn) {
  halvane_test::TempDir tmp;
  fs::create_symlink(halvane_test::halvane_bin(), tmp.root() / "quarn");
  auto env = halvane_test::minimal_env();
  // Nothing listens on this port, so a client command fails at once to connect. The QUARN.exe row
  // has no arguments and still exits 0, because printing the help needs no server.
  const std::string server =
      "http://127.0.0.1:" + std::to_string(halvane_test::closed_local_port());
  env["QUARN_SERVER"] = server;
  // The opening of a JSON object, left unclosed on purpose: the rest of the message is not fixed
  // here, so the output is compared by its start.
  const std::string unreachable = "{\"error\":\"连不上 QUARN 服务 " + server;
  for (const auto& [program, argv0, args, want_status, want_start] :
       std::vector<std::tuple<fs::path, std::optional<std::string>, std::vector<std::string>, int,
                              std::string>>{
           {tmp.root() / "quarn", std::nullopt, {"status"}, 1, unreachable},
           {halvane_test::halvane_bin(), "QUARN.exe", {}, 0, "quarn — Halvane 的命令行。"},
           {halvane_test::halvane_bin(), std::nullopt, {"quarn_tags_list"}, 1, unreachable},
       }) {
    SCOPED_TRACE(argv0.value_or(program.string()));
    const auto run = halvane_test::run_process(
        {.program = program, .argv0 = argv0, .args = args, .env = env, .cwd = tmp.work()});
    EXPECT_EQ(run.exit_code, want_status) << run.err;
    EXPECT_TRUE(run.out.starts_with(want_start)) << run.out;
    // The client reports even its failures on standard output, as JSON, so standard error stays
    // empty in all three rows.
    EXPECT_EQ(run.err, "");
  }
}

TEST(Serving, ResolvesSettingsCreatesDataDirectoryAndHandsOver) {
  halvane_test::TempDir tmp;
  halvane_test::FakeFeatures fakes;
  // Neither a nor b exists yet, so the directory check at the end also shows that missing parents
  // are created.
  const fs::path dir = tmp.root() / "a" / "b";
  const auto got =
      run_entry(fakes, {"halvane-bin", "--data-dir", dir.string(), "--listen", "0.0.0.0:9000"});
  EXPECT_EQ(got.status, 0) << got.err;
  ASSERT_EQ(fakes.served.size(), 1u);
  EXPECT_EQ(fakes.served[0].data_dir, dir);
  EXPECT_EQ(fakes.served[0].listen.to_string(), "0.0.0.0:9000");
  EXPECT_EQ(fakes.run_modes[0], "console");
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST(FailureReport, RendersCausesByteForByte) {
  halvane_test::TempDir tmp;
  // The system's own wording is looked up and not written out, so the comparison does not depend
  // on the C library's text or locale.
  const std::string enoent = std::generic_category().message(ENOENT);

  // One cause, from the real program.
  const auto one = halvane_test::run_process({.program = halvane_test::halvane_bin(),
                                              .args = {"--config", "missing.toml"},
                                              .env = halvane_test::minimal_env(),
                                              .cwd = tmp.work()});
  EXPECT_EQ(one.exit_code, 1);
  EXPECT_EQ(one.out, "");
  EXPECT_EQ(one.err, "Error: 读取配置文件失败：missing.toml\n\nCaused by:\n    " + enoent + "\n");

  // Two causes are numbered.
  halvane_test::FakeFeatures fakes;
  // Each context call wraps the error in a new outer layer. The last one added becomes the
  // headline, and the causes below it are numbered from 0 inwards, ending with the original error.
  fakes.serve_result = std::unexpected(
      quarn_core::Error("No such device").context("bind 0.0.0.0:1").context("启动失败"));
  const auto two = run_entry(fakes, {"halvane-bin", "--data-dir", tmp.data_dir().string()});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err,
            "Error: 启动失败\n\nCaused by:\n    0: bind 0.0.0.0:1\n    1: No such device\n");

  // No cause: the message alone.
  std::ostringstream bare;
  // Called directly, because the point is the layout: without a cause there is neither a blank
  // line nor a "Caused by" heading.
  halvane::main::report_failure(quarn_core::Error("配置文件 x 已存在"), bare);
  EXPECT_EQ(bare.str(), "Error: 配置文件 x 已存在\n");
}

TEST(FailureReport, DataDirectoryBelowAFileStopsEveryDataCommand) {
  halvane_test::TempDir tmp;
  tmp.write("f", "plain");
  // The parent f is a regular file, so creating d below it fails with ENOTDIR whatever the user's
  // rights, even for root.
  const fs::path dir = tmp.root() / "f" / "d";
  const std::string want = "Error: 创建数据目录失败：" + dir.string() + "\n\nCaused by:\n    " +
                           std::generic_category().message(ENOTDIR) + "\n";
  // The empty entry is plain serving. All three commands need the data directory and must stop
  // before their feature is touched, which the empty call lists at the end confirm.
  for (const std::vector<std::string>& sub :
       {std::vector<std::string>{}, {"receive"}, {"import-prototype", "--from", "/p"}}) {
    SCOPED_TRACE(::testing::PrintToString(sub));
    halvane_test::FakeFeatures fakes;
    std::vector<std::string> argv = {"halvane-bin", "--data-dir", dir.string()};
    argv.insert(argv.end(), sub.begin(), sub.end());
    const auto got = run_entry(fakes, argv);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, want);
    EXPECT_TRUE(fakes.served.empty());
    EXPECT_TRUE(fakes.receive.calls.empty());
    EXPECT_TRUE(fakes.importer.calls.empty());
  }
}

// Reads in binary mode so that the bytes are compared as stored. A file that cannot be opened
// gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file and folder below a root, with file contents.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Keys are relative to the root, and folders get a marker as value, so a new empty folder
    // changes the map just as a new or edited file does.
    const std::string rel = fs::relative(e.path(), root).string();
    tree[rel] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
  }
  return tree;
}

// Runs the real binary, since the claim is about side effects as well as text. The short forms
// install, uninstall and status must answer exactly like their service counterparts.
TEST(ServiceCommands, AnswerThatTheyRunOnWindowsAndChangeNothing) {
  const std::string install = "Windows 服务安装命令仅支持在 Windows 上执行（当前平台：linux）";
  const struct {
    std::vector<std::string> args;
    std::string message;
  } rows[] = {
      {{"install", "--ulto-url", "http://127.0.0.1:6700"}, install},
      {{"service", "install", "--no-start"}, install},
      {{"uninstall"}, "Windows 服务卸载命令仅支持在 Windows 上执行"},
      {{"service", "uninstall"}, "Windows 服务卸载命令仅支持在 Windows 上执行"},
      {{"service", "start"}, "Windows 服务启动命令仅支持在 Windows 上执行"},
      {{"service", "stop"}, "Windows 服务停止命令仅支持在 Windows 上执行"},
      {{"service", "restart"}, "Windows 服务重启命令仅支持在 Windows 上执行"},
      {{"status"}, "Windows 服务状态查询仅支持在 Windows 上执行"},
      {{"service", "status", "--service-name", "X"}, "Windows 服务状态查询仅支持在 Windows 上执行"},
      {{"service", "run"}, "`service run` 仅由 Windows 服务管理器调用"},
  };
  halvane_test::TempDir tmp;
  auto env = halvane_test::minimal_env();
  // Home and working folder both lie inside the temporary root, so a file written to either place
  // shows up when the two snapshots are compared.
  env["HOME"] = tmp.home().string();
  const auto before = snapshot(tmp.root());
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    const auto run = halvane_test::run_process(
        {.program = halvane_test::halvane_bin(), .args = row.args, .env = env, .cwd = tmp.work()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: " + row.message + "\n");
  }
  EXPECT_EQ(snapshot(tmp.root()), before);
}

// The blocks share one data directory but each has its own fakes, so settings stored in one block
// do not carry over to the next.
TEST(Receive, PrintsStateKeyAndTenNewestEvents) {
  halvane_test::TempDir tmp;
  const std::string dir = tmp.data_dir().string();

  {  // a new data directory: two lines, nothing else
    halvane_test::FakeFeatures fakes;
    const auto got = run_entry(fakes, {"halvane-bin", "--data-dir", dir, "receive"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "数据目录：" + dir + "\n接收下发：已关闭\n");
  }
  {  // switching on makes a pass phrase; rotate comes after the switch
    halvane_test::FakeFeatures fakes;
    // Here --data-dir follows the subcommand, while the other blocks put it before; both places
    // are accepted.
    const auto got =
        run_entry(fakes, {"halvane-bin", "receive", "--enable", "--rotate", "--data-dir", dir});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(fakes.receive.calls, (std::vector<std::string>{"load", "enable", "rotate"}));
    EXPECT_EQ(got.out, "数据目录：" + dir +
                           "\n接收下发：已打开\n接收口令：ZZZZ-9999-YYYY-8888（2026-01-02 09:00:00 "
                           "生成；在发起下发的那台 QUARN 添加本机时填）\n");
  }
  {  // stored settings with twelve events: the first ten are shown
    halvane_test::FakeFeatures fakes;
    fakes.receive.stored.enabled = true;
    // Printed as ABCD-EF12-3456-7890: the stored separators are dropped, letters are raised to
    // upper case and the sixteen characters are grouped by four.
    fakes.receive.stored.key = "ab-cd ef12 3456 7890";
    fakes.receive.stored.key_created_at = "t0";
    // Even numbers are precheck and odd ones apply; multiples of three succeed. Event 1 alone
    // carries a reason, so events 2, 4, 5, 7 and 8 must print the failure without a colon. Events
    // 10 and 11 must not appear.
    for (int i = 0; i < 12; ++i)
      fakes.receive.stored.events.push_back(
          {"at" + std::to_string(i), "10.0.0." + std::to_string(i), "peer",
           i % 2 ? "apply" : "precheck", i % 3 == 0, i == 1 ? "口令不对" : ""});
    const auto got = run_entry(fakes, {"halvane-bin", "--data-dir", dir, "receive", "--disable"});
    EXPECT_EQ(got.status, 0);
    std::string want = "数据目录：" + dir +
                       "\n接收下发：已关闭\n接收口令：ABCD-EF12-3456-7890（t0 " +
                       "生成；在发起下发的那台 QUARN 添加本机时填）\n";
    want += "  at0 10.0.0.0 precheck 成功\n  at1 10.0.0.1 apply 失败：口令不对\n";
    for (int i = 2; i < 10; ++i)
      want += "  at" + std::to_string(i) + " 10.0.0." + std::to_string(i) + " " +
              (i % 2 ? "apply" : "precheck") + " " + (i % 3 == 0 ? "成功" : "失败") + "\n";
    EXPECT_EQ(got.out, want);
  }
  {  // a failing switch prints nothing
    halvane_test::FakeFeatures fakes;
    // Even the data directory line, otherwise the first to be printed, is held back when the
    // switch cannot be saved.
    fakes.receive.fail_set = quarn_core::Error("disk full").context("保存失败");
    const auto got = run_entry(fakes, {"halvane-bin", "--data-dir", dir, "receive", "--enable"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "Error: 保存失败\n\nCaused by:\n    disk full\n");
  }
}

TEST(ConnectAi, ListsAssistantsOrConnectsOne) {
  halvane_test::FakeFeatures fakes;
  auto& c = fakes.clients;
  // One row for each label: the three flags true, true, true give 待更新; true, true, false 已接入;
  // true, false, false 已检测到·未接入; and all false 未检测到.
  c.statuses = {
      {"Codex", true, true, true, 2, 3, "/home/u/.codex/config.toml"},
      {"Claude Code", true, true, false, 3, 3, "/home/u/.claude.json"},
      {"通义灵码", true, false, false, 0, 3, "/q"},
      {"AVeryLongAssistantName", false, false, false, 0, 3, "/k"},
  };
  auto got = run_entry(fakes, {"halvane-bin", "connect-ai", "--url", "http://127.0.0.1:9/mcp"});
  EXPECT_EQ(got.status, 0);
  // Names are padded to 12 characters, counted as characters and not bytes: Codex gets 7 spaces,
  // and 通义灵码, four characters in twelve bytes, gets 8. A longer name is neither cut nor padded.
  EXPECT_EQ(got.out,
            "目标 MCP 端点：http://127.0.0.1:9/mcp\n"
            "  - Codex" +
                std::string(7, ' ') +
                " [待更新] 技能 2/3 (/home/u/.codex/config.toml)\n"
                "  - Claude Code" +
                std::string(1, ' ') +
                " [已接入] 技能 3/3 (/home/u/.claude.json)\n"
                "  - 通义灵码" +
                std::string(8, ' ') +
                " [已检测到·未接入] 技能 0/3 (/q)\n"
                "  - AVeryLongAssistantName [未检测到] 技能 0/3 (/k)\n");

  c.action = {"已接入 Codex", "/home/u/.codex/config.toml", "/home/u/.codex/config.toml.bak"};
  got = run_entry(fakes, {"halvane-bin", "connect-ai", "--client", "codex", "--uninstall"});
  EXPECT_EQ(got.status, 0);
  // Naming a client turns the listing into an install call, and --uninstall travels along as part
  // of it. Without --url the local default endpoint is passed.
  EXPECT_EQ(c.calls.back(), "install /home/u codex http://127.0.0.1:8620/mcp uninstall");
  EXPECT_EQ(got.out,
            "已接入 Codex\n配置文件：/home/u/.codex/config.toml\n原配置备份：/home/u/.codex/"
            "config.toml.bak\n");
  // With no backup made, the backup line is left out altogether.
  c.action.backup_path.reset();
  got = run_entry(fakes, {"halvane-bin", "connect-ai", "--client", "codex"});
  EXPECT_EQ(got.out, "已接入 Codex\n配置文件：/home/u/.codex/config.toml\n");

  c.url_error = quarn_core::Error("MCP 地址必须以 http:// 或 https:// 开头");
  // Cleared so that the last check sees this run alone: after a refused address neither the
  // listing nor an install may follow.
  c.calls.clear();
  got = run_entry(fakes, {"halvane-bin", "connect-ai", "--url", "ftp://x"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "Error: MCP 地址必须以 http:// 或 https:// 开头\n");
  EXPECT_EQ(c.calls, std::vector<std::string>{"validate ftp://x"});
}

TEST(ImportPrototype, PrintsOneLinePerScreenAndTheCount) {
  halvane_test::TempDir tmp;
  halvane_test::FakeFeatures fakes;
  // The last two fields are the number of hints and whether the geometry check passed. The fake
  // returns all three screens although the command names one, which lets a single run cover each
  // wording.
  fakes.importer.screens = {
      {"a", "泵站", "pump_station", "/d/project/screens/a/screen.json", 3, 12, 0, true},
      {"b", "罐区", "tank_farm", "/d/project/screens/b/screen.json", 2, 5, 4, true},
      {"c", "管网", "pipe_net", "/d/project/screens/c/screen.json", 1, 0, 9, false},
  };
  const std::string dir = tmp.data_dir().string();
  const auto got = run_entry(fakes, {"halvane-bin", "import-prototype", "--from", "/proto",
                                     "--screen", "a", "--data-dir", dir});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(fakes.importer.calls, std::vector<std::string>{dir + " /proto a"});
  // No hints gives the plain wording and 4 hints add their count. A failed check hides its 9
  // hints, yet the screen still counts towards the total and the status stays 0.
  EXPECT_EQ(got.out,
            "已导入 a | 泵站（pump_station，3 台设备，12 个测点，几何体检通过）-> "
            "/d/project/screens/a/screen.json\n"
            "已导入 b | 罐区（tank_farm，2 台设备，5 个测点，几何体检通过（4 条提示））-> "
            "/d/project/screens/b/screen.json\n"
            "已导入 c | 管网（pipe_net，1 台设备，0 个测点，几何体检存在错误）-> "
            "/d/project/screens/c/screen.json\n"
            "共导入 3 个画面（源文件未改动）\n");
}

}  // namespace
