// A real plugin program on the wire: what a request returns for each way the
// plugin answers, what it logs, the environment the program sees, its
// standard error in the log, and that nothing of it outlives its connection.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "platform/child_process.hpp"
#include "plugin_process_support.hpp"
#include "plugins/host/handshake.hpp"
#include "plugins/host/log_sink.hpp"
#include "plugins/host/plugin_conn.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = quarn_core::json;
using namespace quarn_plugins::host;
using halvane_test::received;
using halvane_test::soon;
using quarn_core::Result;
using quarn_plugins::manifest::Manifest;

// Works one layer below the host: `start` spawns the program, `open` performs the handshake and
// `call` sends one request, normally in that order. Each blocks until the loop has finished the
// coroutine. There is no record and no restart here, so a test sees the raw result and the raw log
// lines. `dir` is built from `tmp` and must stay declared after it.
struct PluginProcess : ::testing::Test {
  halvane_test::LoopRunner loop;  // first, so that it outlives every connection
  halvane_test::TempDir tmp;
  fs::path dir = tmp.root() / "plugins" / "demo";
  // The helpers hand out copies of this sink, and the tests read the lines back through this one,
  // so the copies have to share their memory.
  LogSink sink = LogSink::memory();

  PluginProcess() { fs::create_directories(dir); }

  // The default environment grants no data access and gives no address; the environment test fills
  // in both.
  SpawnEnv spawn_env() const {
    return SpawnEnv{.state_dir = dir / "state", .data_access = {}, .app_version = "0.2.0",
                    .api_base = std::nullopt};
  }
  Result<PluginConn> start(Manifest manifest, SpawnEnv env) {
    std::string id = "demo";
    fs::path where = dir;
    LogSink copy = sink;
    return loop.run(spawn_conn(std::move(id), std::move(where), std::move(manifest),
                               std::move(env), std::move(copy)));
  }
  Result<PluginConn> start(std::vector<std::string> behaviour) {
    return start(halvane_test::test_plugin_manifest(std::move(behaviour)), spawn_env());
  }
  // The handshake works on the caller's connection by reference, which is valid because `run` does
  // not return before the coroutine has ended.
  Result<HandshakeReply> open(PluginConn& conn) {
    LogSink copy = sink;
    std::string version = "0.2.0";
    return loop.run(handshake(conn, std::move(copy), std::move(version)));
  }
  // Sends `tools/call` directly, with no check against declared tools and no time-out of its own.
  // A behaviour that never answers would therefore hang the test here.
  Result<json::Value> call(PluginConn& conn, std::string tool = "read_x") {
    json::Value params = json::Object{{"arguments", json::Object{{"n", 1}}}, {"name", tool}};
    LogSink copy = sink;
    std::string method = "tools/call";
    return loop.run(request(conn, std::move(method), std::move(params), std::move(copy)));
  }
  std::vector<std::string> log() const { return sink.memory_lines()->lines(); }
  // Matches whole lines, so a prefix or an extra character counts as not logged.
  bool logged(std::string_view text) const {
    for (const auto& line : log())
      if (line == text) return true;
    return false;
  }
};

// Expects a result with at least one text entry under `content`; the pointers from `find` are not
// checked, so call it only on an answer known to be of that form.
std::string first_text(const json::Value& result) {
  return result.as_object().find("content")->as_array().at(0).as_object().find("text")->as_string();
}

TEST_F(PluginProcess, RequestOutcomesForEachWayOfAnswering) {
  struct Row {
    const char* name;
    std::vector<std::string> behaviour;
    std::optional<std::string> error;  // none: a result
    std::optional<std::size_t> text_size{};
    std::optional<std::string> log_line{};
    bool null_result = false;
    // The line no longer pairs requests with answers, so the host drops it.
    bool out_of_step = false;
  };
  // In the 4 MiB row the limit covers the whole line, and 73 bytes of it are the JSON around the
  // text: 4194304 − 73 = 4194231 characters of text. One byte more and the line is discarded, its
  // true length is logged, and the connection counts as out of step.
  const Row rows[] = {
      {"normal", {"normal"}, std::nullopt},
      {"a banner before the first JSON line", {"banner"}, std::nullopt, std::nullopt,
       "[stdout 非协议输出] hello from the plugin"},
      {"a line of exactly 4 MiB", {"big", "4194304"}, std::nullopt, 4'194'304 - 73},
      {"one byte more", {"big", "4194305"}, "插件返回超过 4 MB 上限，已丢弃", std::nullopt,
       "[本体] 丢弃一条超长输出（4194305 字节，上限 4194304）", false, true},
      {"an own request of the plugin", {"asks"}, std::nullopt},
      {"an error without a message", {"error"}, "插件返回错误：未知错误"},
      {"no result", {"no-result"}, std::nullopt, std::nullopt, std::nullopt, true},
      {"isError true is still a result", {"is-error"}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts a new program in the same folder, so what the previous one saved is removed
    // first.
    fs::remove_all(dir / "state");
    auto conn = start(row.behaviour);
    ASSERT_TRUE(conn) << conn.error().joined();
    // Spawning alone sends nothing, so the first id is still unused.
    EXPECT_EQ(conn->next_id(), 1u);
    ASSERT_TRUE(open(*conn));
    const auto answer = call(*conn);
    // An error answer keeps requests and answers paired. A discarded line does not, since the host
    // cannot tell which request it belonged to.
    EXPECT_EQ(conn->in_step(), !row.out_of_step);
    if (row.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().joined(), *row.error);
      EXPECT_EQ(answer.error().kind(), quarn_core::ErrorKind::upstream);
    } else {
      ASSERT_TRUE(answer) << answer.error().joined();
      if (row.null_result) {
        EXPECT_TRUE(answer->is_null());
      } else if (row.text_size) {
        // Compares sizes alone; printing a text of 4 MiB on failure would be of no use.
        EXPECT_EQ(first_text(*answer).size(), *row.text_size);
      } else {
        EXPECT_NE(first_text(*answer).find("\"read_x\""), std::string::npos);
      }
    }
    if (row.log_line) {
      EXPECT_TRUE(logged(*row.log_line)) << log().size() << " lines logged";
    }
    // Two layers: the outer one says whether the process could be asked, the inner one holds an
    // exit status once it has ended. Here the program must still be running, even after the
    // over-long line.
    const auto exited = conn->exited();
    ASSERT_TRUE(exited);
    EXPECT_FALSE(*exited) << "the plugin ended: " << **exited;
  }
}

TEST_F(PluginProcess, TheRefusalOfAnOwnRequestCarriesItsId) {
  auto conn = start({"asks"});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(open(*conn));
  ASSERT_TRUE(call(*conn));
  // The id 7 is the plugin's own, not one of the host's numbers; the plugin needs it to match the
  // refusal to its request. The code -32601 is JSON-RPC's "method not found".
  const json::Value refusal = json::Object{
      {"error", json::Object{{"code", -32601}, {"message", "Halvane 暂不支持插件反向请求"}}},
      {"id", 7},
      {"jsonrpc", "2.0"}};
  const auto got = received(dir / "state");
  ASSERT_FALSE(got.empty());
  // The refusal is the last line the program received, so it was sent while the host was waiting
  // for the answer to its call.
  EXPECT_EQ(got.back(), refusal);
}

TEST_F(PluginProcess, AnErrorAnswerLeavesTheConnectionUsable) {
  auto conn = start({"error"});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(open(*conn));
  ASSERT_FALSE(call(*conn));
  // The next request on the same process is answered.
  const auto again = open(*conn);
  ASSERT_TRUE(again) << again.error().joined();
  // Each handshake uses two ids, `initialize` and `tools/list`, while the notification between
  // them has none. That makes 1 and 2, then 3 for the failed call, then 4 and 5, so 6 is next.
  EXPECT_EQ(conn->next_id(), 6u);
}

TEST_F(PluginProcess, HandshakeSendsTheOpeningAndPagesTheTools) {
  {
    SCOPED_TRACE("one page");
    auto conn = start({"normal"});
    ASSERT_TRUE(conn);
    const auto reply = open(*conn);
    ASSERT_TRUE(reply) << reply.error().joined();
    EXPECT_EQ(reply->init.as_object().find("serverInfo")->as_object().find("name")->as_string(), "demo");
    // Both tools come back, as the handshake itself does not filter by the manifest.
    ASSERT_EQ(reply->tools.size(), 2u);
    const auto got = received(dir / "state");
    // The order is fixed: `initialize`, then the notification without an id, then `tools/list`
    // with id 2.
    ASSERT_EQ(got.size(), 3u);
    const json::Value initialize = json::Object{
        {"id", 1},
        {"jsonrpc", "2.0"},
        {"method", "initialize"},
        {"params", json::Object{{"capabilities", json::Object{}},
                                {"clientInfo", json::Object{{"name", "halvane"}, {"version", "0.2.0"}}},
                                {"protocolVersion", "2025-03-26"}}}};
    EXPECT_EQ(got[0], initialize);
    const json::Value initialized = json::Object{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    EXPECT_EQ(got[1], initialized);
    const json::Value list = json::Object{
        {"id", 2}, {"jsonrpc", "2.0"}, {"method", "tools/list"}, {"params", json::Object{}}};
    EXPECT_EQ(got[2], list);
  }
  {
    // This program offers a next cursor on every page, so without a cap the listing would never
    // end. It stops after ten pages, and the ten tools gathered so far are returned as a success.
    SCOPED_TRACE("a cursor every time: ten pages, all kept");
    fs::remove_all(dir / "state");
    auto conn = start({"paging"});
    ASSERT_TRUE(conn);
    const auto reply = open(*conn);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->tools.size(), 10u);
    EXPECT_EQ(reply->tools.front().as_object().find("name")->as_string(), "t1");
    EXPECT_EQ(reply->tools.back().as_object().find("name")->as_string(), "t10");
    std::vector<json::Value> cursors;
    for (const auto& m : received(dir / "state"))
      if (*m.as_object().find("method") == json::Value("tools/list"))
        cursors.push_back(*m.as_object().find("params"));
    ASSERT_EQ(cursors.size(), 10u);
    // The first page is asked for without a `cursor` member. The tenth request carries `c9`, the
    // cursor from the ninth answer.
    EXPECT_EQ(cursors[0], json::Value(json::Object{}));
    EXPECT_EQ(cursors[9], json::Value(json::Object{{"cursor", "c9"}}));
  }
}

TEST_F(PluginProcess, APluginThatEndsIsNoticed) {
  // The program survives the handshake and ends during the call that follows, so the failure is a
  // closed output and not a failed write.
  auto conn = start({"dies", "2"});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(open(*conn));
  const auto answer = call(*conn);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().joined(), "插件进程已退出（标准输出关闭）");
  std::optional<std::string> status;
  // Standard output can close a moment before the exit status can be collected, so the status is
  // polled for.
  ASSERT_TRUE(soon([&] {
    auto e = conn->exited();
    if (e && *e) status = *e;
    return status.has_value();
  }));
  EXPECT_EQ(*status, "exit status: 3");
  // Writing to it now fails as a write.
  const auto late = call(*conn);
  ASSERT_FALSE(late);
  // The system's own reason follows the colon, so only the fixed part is compared.
  EXPECT_TRUE(late.error().joined().starts_with("写入插件失败（进程可能已退出）："))
      << late.error().joined();
}

// What the program sees of its environment.
TEST_F(PluginProcess, TheProgramsEnvironment) {
  ::setenv("QUARN_API_BASE", "http://inherited/api", 1);
  ::setenv("QUARN_DATA_ACCESS", "everything", 1);
  struct Row {
    const char* name;
    std::vector<std::string> grant;
    std::optional<std::string> api_base;
    std::optional<std::string> seen_base;
    std::optional<std::string> seen_access;
  };
  // Both variables are set only if there is a grant and an address. In the other two cases the
  // program sees neither, not even the values planted in the server's environment above.
  const Row rows[] = {
      {"no grant: the inherited values are removed", {}, "http://127.0.0.1:8620/api", std::nullopt,
       std::nullopt},
      {"a grant and an address", {"alarms", "tags"}, "http://127.0.0.1:8620/api",
       "http://127.0.0.1:8620/api", "alarms,tags"},
      {"a grant without an address", {"alarms"}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir / "state");
    Manifest manifest = halvane_test::test_plugin_manifest({"env"});
    // `PYTHONUNBUFFERED` is set to 0 on purpose: the program must still see 1, because the host's
    // value wins over the manifest's, while `OWN` passes through unchanged.
    manifest.run->env = {{"PYTHONUNBUFFERED", "0"}, {"OWN", "mine"}};
    SpawnEnv env = spawn_env();
    env.data_access = row.grant;
    env.api_base = row.api_base;
    auto conn = start(std::move(manifest), std::move(env));
    ASSERT_TRUE(conn) << conn.error().joined();
    ASSERT_TRUE(open(*conn));
    const auto answer = call(*conn);
    ASSERT_TRUE(answer) << answer.error().joined();
    // The answer's text is a JSON object of the variables the program found, so it is parsed a
    // second time.
    const auto vars = json::parse(first_text(*answer));
    ASSERT_TRUE(vars);
    // An absent variable becomes none, which keeps "removed" apart from "set to an empty string".
    const auto var = [&](std::string_view name) -> std::optional<std::string> {
      const json::Value* v = vars->as_object().find(name);
      return v != nullptr ? std::optional(v->as_string()) : std::nullopt;
    };
    EXPECT_EQ(var("QUARN_API_BASE"), row.seen_base);
    EXPECT_EQ(var("QUARN_DATA_ACCESS"), row.seen_access);
    EXPECT_EQ(var("PYTHONUNBUFFERED"), "1");
    EXPECT_EQ(var("PYTHONIOENCODING"), "utf-8");
    EXPECT_EQ(var("OWN"), "mine");
    EXPECT_EQ(var("QUARN_PLUGIN_ID"), "demo");
    EXPECT_EQ(var("QUARN_PLUGIN_DIR"), dir.string());
    EXPECT_EQ(var("QUARN_PLUGIN_STATE"), (dir / "state").string());
    EXPECT_EQ(var("QUARN_APP_VERSION"), "0.2.0");
    EXPECT_EQ(var("HOME"), tmp.home().string()) << "the server's own environment is inherited";
    // The folder was deleted at the top of the loop, so the start must have created it.
    EXPECT_TRUE(fs::is_directory(dir / "state"));
  }
  ::unsetenv("QUARN_API_BASE");
  ::unsetenv("QUARN_DATA_ACCESS");
}

TEST_F(PluginProcess, StandardErrorGoesToTheLogLineByLine) {
  // Asks for lines of 16384, 16385, 20000 and 0 bytes and one that is not valid UTF-8. No
  // handshake is made: standard error has to be read without any request under way.
  auto conn = start({"stderr", "16384", "16385", "20000", "0", "bad"});
  ASSERT_TRUE(conn);
  // A line at the cap reaches the sink whole (which keeps its first 2000
  // characters); one byte more is only named.
  const std::vector<std::string> expected{std::string(kMemoryLogLineChars, 'e'),
                                          "[stderr 超长一行 16385 字节，已略]",
                                          "[stderr 超长一行 20000 字节，已略]", "",
                                          "bad \uFFFD\uFFFD end"};
  // Nothing ties the log to an answer here, so wait until enough lines have arrived; the exact
  // count is checked afterwards.
  EXPECT_TRUE(soon([&] { return log().size() >= expected.size(); }));
  const auto lines = log();
  // Must be fatal, as the loop below indexes `expected` by the number of logged lines.
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].size(), expected[i].size());
    // Compared inside EXPECT_TRUE so that a mismatch prints 60 characters instead of two lines of
    // up to 2000.
    EXPECT_TRUE(lines[i] == expected[i]) << lines[i].substr(0, 60);
  }
}

TEST_F(PluginProcess, StartFailures) {
  fs::create_directories(dir / "bin");
  // The temporary stream closes at the end of this statement. That matters because Linux refuses
  // to execute a file that is still open for writing. The `exec` makes python take over the
  // shell's process, so no shell is left in between.
  std::ofstream(dir / "bin" / "start.sh") << "#!/bin/sh\nexec python3 \"$@\"\n";
  fs::permissions(dir / "bin" / "start.sh", fs::perms::owner_all);
  struct Row {
    const char* name;
    std::optional<std::string> command;  // none: no run at all
    std::optional<std::string> error;    // none: started and answers
  };
  // A command with a separator is looked up in the plugin's folder, and its error shows the full
  // path; a bare name is searched on PATH and shown as written. Backslashes count as separators,
  // so `bin\start.sh` finds the script made above.
  const Row rows[] = {
      {"no run", std::nullopt, "说明书没有 run"},
      {"a bundled command with backslashes", "bin\\start.sh", std::nullopt},
      {"a missing bundled program", "bin/missing",
       "启动插件程序失败（" + (dir / "bin/missing").string() + "）：No such file or directory"},
      {"a program not on PATH", "halvane-no-such-runtime",
       "启动插件程序失败（halvane-no-such-runtime）：No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Manifest manifest = halvane_test::test_plugin_manifest({"normal"});
    if (row.command)
      manifest.run->command = *row.command;
    else
      manifest.run.reset();
    auto conn = start(std::move(manifest), spawn_env());
    if (row.error) {
      // The failure has to come from the start itself, before any handshake.
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().joined(), *row.error);
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().joined();
    EXPECT_TRUE(open(*conn));
  }
}

// The plugin's own helper ends with the connection, and the plugin is
// reaped: nothing of its group remains.
TEST_F(PluginProcess, DroppingTheConnectionEndsItsGroup) {
  auto conn = start({"forker"});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(open(*conn));
  // Read now, since the connection that knows the pid is about to be destroyed.
  const pid_t plugin = conn->pid();
  std::ifstream pid_file(dir / "state" / "grandchild.pid");
  pid_t grandchild = 0;
  ASSERT_TRUE(pid_file >> grandchild);
  // Proves that the helper is alive first; otherwise its absence later would say nothing.
  ASSERT_TRUE(halvane_test::process_listed(grandchild));
  // Assigning an error destroys the connection held in `conn`, and that alone must end the group;
  // no stop call is made.
  conn = Result<PluginConn>(std::unexpected(quarn_core::Error("dropped")));
  EXPECT_TRUE(soon([&] { return halvane_test::process_gone(grandchild); }));
  EXPECT_TRUE(soon([&] { return !halvane_test::process_listed(plugin); })) << "not reaped";
}

// The second safety net: the test plugin ends when its input ends.
TEST(TestPlugin, EndsWhenItsInputCloses) {
  halvane_test::TempDir tmp;
  // Spawned without a connection, so nothing here kills the group: the program has to leave by
  // itself once its input is closed.
  auto started = quarn_platform::spawn_in_group(
      {"python3", halvane_test::kTestPlugin.string(), "normal"},
      {.stdin_pipe = true, .cwd = tmp.root()});
  ASSERT_TRUE(started);
  quarn_platform::ChildHandle child(started->pid);
  ::close(started->in);
  const auto status = child.wait_for(std::chrono::seconds(10));
  // The outer check covers a failed wait, the inner one a program still running after 10 s.
  ASSERT_TRUE(status && *status);
  // Status 0 shows a normal exit; a program that was killed would report a signal.
  EXPECT_EQ(quarn_platform::exit_status_text(**status), "exit status: 0");
  ::close(started->out);
  ::close(started->err);
}

}  // namespace
