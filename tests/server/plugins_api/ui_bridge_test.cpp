// The page bridge (POST ui-call) and a foreign-form plugin's local page
// address (POST ui-url) through the real router, with scripted plugin tools:
// the order of the refusals, who may call what, and what reaches the tool.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "plugins/host/plugin_host.hpp"
#include "server/routes/app_router.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"
#include "support/plugins/plugin_folders.hpp"
#include "support/plugins/scripted_tools.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane_test::ToolOutcome;
using nlohmann::json;

// This goes out as the Host header only: the client still connects to the test server's own port.
// A row counts as remote purely because of the host name it claims.
constexpr const char* kRemoteHost = "192.168.1.20:8620";

// "pg": a page, the read-only tool read_x and the writing tool write_x (title
// "写入数据"); "ts": a foreign-form plugin whose UI tool is open_page; "bare":
// a foreign-form plugin without one.
struct Bridge {
  // The declaration order matters for teardown. Members are destroyed in reverse, so the server
  // goes first, then the state it serves, then the scripted tools, and the folder they rest on
  // last.
  halvane_test::TempDir tmp;
  halvane_test::ScriptedTools tools;
  std::shared_ptr<halvane::AppState> state;
  std::unique_ptr<halvane_test::TestServer> server;

  // The manifests must be on disk before make_app_state, because running() then looks each plugin
  // up in the state's records by id. No main.py is written, so the tools answer only through the
  // scripted connections.
  Bridge() {
    write("pg/plugin.json",
          R"({"id":"pg","name":"页面插件","description":"d","version":"1.2.0",)"
          R"("tools":["read_x","write_x"],"run":{"command":"python3","args":["main.py"]},)"
          R"("ui":{"entry":"web/index.html"}})");
    write("pg/web/index.html", "<p>page</p>");
    // The ui object names a tool here instead of an entry file. That difference makes ui-call
    // answer "no page" for this plugin while ui-url accepts it.
    write("ts/plugin.json",
          R"({"id":"ts","name":"外来插件","run":{"command":"python3","args":["main.py"]},)"
          R"("ui":{"tool":"open_page"}})");
    write("bare/plugin.json",
          R"({"id":"bare","name":"无界面","run":{"command":"python3","args":["main.py"]}})");
    state = halvane_test::make_app_state(tmp);
    // Only read_x carries readOnlyHint. write_x has no annotations at all, and the remote row
    // below expects it to be refused, so a missing hint counts as writing. Its title, not its
    // name, appears in that refusal.
    running("pg", {R"({"name":"read_x","title":"读取","annotations":{"readOnlyHint":true}})",
                   R"({"name":"write_x","title":"写入数据"})"});
    running("ts", {R"({"name":"open_page"})"});
    running("bare", {R"({"name":"status"})"});
    tools.set("read_x", ToolOutcome::text("read"));
    tools.set("write_x", ToolOutcome::text("written"));
    tools.set("open_page", ToolOutcome::text("页面在 http://127.0.0.1:8765/ui，请打开"));
    server = std::make_unique<halvane_test::TestServer>(halvane::routes::app_service(state));
  }
  void write(const std::string& rel, const std::string& text) const {
    tmp.write(fs::path("data") / "plugins" / rel, text);
  }
  // This is a separate void method because ASSERT_NE returns from the enclosing function, which a
  // constructor cannot do. A failure leaves only this method, and the Bridge constructor carries
  // on with its next step.
  void running(const std::string& id, const std::vector<std::string>& reported) {
    const auto rt = state->plugins->records().rt(id);
    ASSERT_NE(rt, nullptr) << id;
    // The scripted connection takes the place of the plugin's process, so calls made through the
    // router end up in `tools`, where the tests can count them.
    rt->connection() = tools.connection(id);
    std::vector<quarn_core::json::Value> values;
    for (const auto& text : reported) values.push_back(halvane_test::json_of(text));
    halvane_test::mark_running(*rt, values, quarn_core::system_clock());
  }
  // An empty body sends no Content-Type, as in the ui-url requests, and an empty host adds no Host
  // header here. The headers are taken by value because the two optional ones are appended to
  // them.
  halvane_test::HttpReply post(
      const std::string& target, const std::string& body, const std::string& host = {},
      std::vector<std::pair<std::string, std::string>> headers = {}) const {
    halvane_test::TestClient client(server->port());
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    if (!host.empty()) headers.emplace_back("Host", host);
    return client.request("POST", target, headers, body);
  }
};

struct Reply {
  unsigned status;
  json body;
};

// Each row changes a few conditions and checks three things: the status, the whole JSON reply, and
// the arguments that reached a tool. An empty `calls` list shows that the refusal came before any
// tool ran.
TEST(PluginUiCall, RefusalsInOrderAndWhatReachesTheTool) {
  struct Row {
    const char* what;
    std::string id;
    std::string body;
    bool remote;
    bool disable;
    unsigned status;
    json reply;
    std::vector<std::string> calls;  // arguments the tool received, in order
  };
  // The extra braces round the type and text pairs make "content" an array holding one object.
  // Without them nlohmann would build the object itself, and the comparison would fail.
  const json read_result = {{"content", {{{"type", "text"}, {"text", "read"}}}},
                            {"isError", false}};
  // Where a row breaks several rules, its reply shows which check comes first. The disabled row is
  // also remote and names an unknown tool, yet expects 400 for being disabled. Arguments that are
  // missing or not an object, such as [1,2], "x" or null, reach the tool as {} instead of being
  // refused.
  const Row rows[] = {
      {"the read-only tool",
       "pg",
       R"({"tool":"read_x","arguments":{"a":1}})",
       false,
       false,
       200,
       {{"ok", true}, {"result", read_result}},
       {R"({"a":1})"}},
      {"a remote caller, read-only",
       "pg",
       R"({"tool":"read_x"})",
       true,
       false,
       200,
       {{"ok", true}, {"result", read_result}},
       {"{}"}},
      {"a remote caller, writing",
       "pg",
       R"({"tool":"write_x","arguments":{"a":1}})",
       true,
       false,
       403,
       {{"error", "工具「写入数据」会改东西，远程访问只能用插件页面里只读的功能"}},
       {}},
      {"a local caller, writing",
       "pg",
       R"({"tool":"write_x"})",
       false,
       false,
       200,
       {{"ok", true},
        {"result", {{"content", {{{"type", "text"}, {"text", "written"}}}}, {"isError", false}}}},
       {"{}"}},
      {"arguments an array",
       "pg",
       R"({"tool":"read_x","arguments":[1,2]})",
       false,
       false,
       200,
       {{"ok", true}, {"result", read_result}},
       {"{}"}},
      {"arguments a string",
       "pg",
       R"({"tool":"read_x","arguments":"x"})",
       false,
       false,
       200,
       {{"ok", true}, {"result", read_result}},
       {"{}"}},
      {"arguments null",
       "pg",
       R"({"tool":"read_x","arguments":null})",
       false,
       false,
       200,
       {{"ok", true}, {"result", read_result}},
       {"{}"}},
      {"no such plugin",
       "nobody",
       R"({"tool":"read_x"})",
       false,
       false,
       404,
       {{"error", "没有装插件「nobody」"}},
       {}},
      {"a foreign-form plugin",
       "ts",
       R"({"tool":"open_page"})",
       false,
       false,
       400,
       {{"error", "这个插件没有页面"}},
       {}},
      {"disabled, before the tool is looked up",
       "pg",
       R"({"tool":"nope"})",
       true,
       true,
       400,
       {{"error", "插件「页面插件」已停用"}},
       {}},
      {"an unknown tool",
       "pg",
       R"({"tool":"nope"})",
       false,
       false,
       404,
       {{"error", "插件「页面插件」没有工具 nope"}},
       {}},
      {"another plugin's tool",
       "pg",
       R"({"tool":"open_page"})",
       false,
       false,
       404,
       {{"error", "插件「页面插件」没有工具 open_page"}},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new fixture for each row keeps the recorded calls and the disabled flag of one row out of
    // the next.
    Bridge bridge;
    if (row.disable) {
      // The plugin is disabled after the server has started, so the handler must see the change in
      // the live records. A failed ASSERT here ends the whole test, not just this row.
      ASSERT_TRUE(bridge.state->plugins->records().store_enabled(row.id, false));
    }
    const auto reply =
        bridge.post("/api/plugins/" + row.id + "/ui-call", row.body, row.remote ? kRemoteHost : "");
    EXPECT_EQ(reply.status, row.status) << reply.body;
    // Comparing parsed JSON ignores key order and spacing but still catches an extra or missing
    // field.
    EXPECT_EQ(json::parse(reply.body), row.reply);
    std::vector<std::string> received;
    // calls() is read without naming a tool, so a call that went to the wrong one would show up
    // too.
    for (const auto& call : bridge.tools.calls()) received.push_back(call.arguments);
    EXPECT_EQ(received, row.calls);
  }
}

// Two kinds of failure are kept apart. A tool that ran and reported an error gives 200 with ok
// true and isError true, while a call the host could not complete gives 502 with only the error
// text.
TEST(PluginUiCall, AToolErrorIsStillOkAndAFailedCallKeepsTheHostsText) {
  Bridge bridge;
  // Queued outcomes are used up in order, so the first request gets the tool error and the second
  // the time-out. The `true` marks the text as an error result.
  bridge.tools.enqueue("read_x", ToolOutcome::text("坏了", true));
  bridge.tools.enqueue("read_x", ToolOutcome::failure("调用 read_x 超时（10000 毫秒）"));
  const auto tool_error = bridge.post("/api/plugins/pg/ui-call", R"({"tool":"read_x"})");
  EXPECT_EQ(tool_error.status, 200u);
  EXPECT_EQ(
      json::parse(tool_error.body),
      json({{"ok", true},
            {"result", {{"content", {{{"type", "text"}, {"text", "坏了"}}}}, {"isError", true}}}}));
  // The host's own failure of the call, a time-out here, with its kind.
  const auto failed = bridge.post("/api/plugins/pg/ui-call", R"({"tool":"read_x"})");
  EXPECT_EQ(failed.status, 502u);
  EXPECT_EQ(json::parse(failed.body), json({{"error", "调用 read_x 超时（10000 毫秒）"}}));
}

TEST(PluginUiCall, BadBodiesAndForeignPagesNeverReachATool) {
  struct Row {
    const char* what;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  // Broken JSON gives 400, while valid JSON without a tool gives 422. The last row asks for the
  // read-only tool with a good body, so the Origin header alone causes its 403.
  const Row rows[] = {
      {"not JSON", "{tool", {}, 400},
      {"no tool", R"({"arguments":{}})", {}, 422},
      {"a foreign page's origin", R"({"tool":"read_x"})", {{"Origin", "http://evil.example"}}, 403},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Bridge bridge;
    const auto reply = bridge.post("/api/plugins/pg/ui-call", row.body, {}, row.headers);
    EXPECT_EQ(reply.status, row.status) << reply.body;
    EXPECT_TRUE(bridge.tools.calls().empty());
  }
}

// Unlike ui-call, this route calls the UI tool itself and takes the address from the text it
// returns, so its failures fall into two groups: those before the call and those judged from the
// answer.
TEST(PluginUiUrl, TheLocalAddressTheUiToolReports) {
  struct Row {
    const char* what;
    std::string id;
    bool remote;
    bool disable;
    std::string printed;  // what open_page answers; empty keeps the fixture's
    unsigned status;
    json reply;
  };
  const std::string no_address =
      "插件「外来插件」的 open_page 没有返回本机网页地址（只认 127.0.0.1 / localhost）";
  const std::string remote = "这个插件的界面是服务所在电脑上的本机网页，只能在那台电脑上打开";
  // The combined rows fix the order of checks. A remote request for "bare" gets 400, so the
  // missing UI tool is noticed before the remote caller. Remote and disabled gets 403, so being
  // remote is noticed before being disabled. An address with a user name is rejected even though
  // its host is 127.0.0.1.
  const Row rows[] = {
      {"the address, its trailing mark dropped",
       "ts",
       false,
       false,
       "",
       200,
       {{"url", "http://127.0.0.1:8765/ui"}}},
      {"no such plugin", "nobody", false, false, "", 404, {{"error", "没有装插件「nobody」"}}},
      {"no UI tool", "bare", false, false, "", 400, {{"error", "这个插件没有界面工具"}}},
      {"no UI tool, remote", "bare", true, false, "", 400, {{"error", "这个插件没有界面工具"}}},
      {"remote", "ts", true, false, "", 403, {{"error", remote}}},
      {"remote and disabled", "ts", true, true, "", 403, {{"error", remote}}},
      {"disabled", "ts", false, true, "", 400, {{"error", "插件「外来插件」已停用"}}},
      {"only another computer's address",
       "ts",
       false,
       false,
       "打开 http://192.168.1.5/",
       502,
       {{"error", no_address}}},
      {"an address with a user name",
       "ts",
       false,
       false,
       "http://me@127.0.0.1:8765/",
       502,
       {{"error", no_address}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Bridge bridge;
    if (row.disable) {
      ASSERT_TRUE(bridge.state->plugins->records().store_enabled(row.id, false));
    }
    // This replaces the fixture's answer before the request is sent.
    if (!row.printed.empty()) bridge.tools.set("open_page", ToolOutcome::text(row.printed));
    const auto reply =
        bridge.post("/api/plugins/" + row.id + "/ui-url", "", row.remote ? kRemoteHost : "");
    EXPECT_EQ(reply.status, row.status) << reply.body;
    EXPECT_EQ(json::parse(reply.body), row.reply);
    const bool called = !bridge.tools.calls_of("open_page").empty();
    // 200 and 502 both depend on what the tool answered, so it must have been called. With every
    // other status in the table it must not have been, which shows that those checks come first.
    EXPECT_EQ(called, row.status == 200 || row.status == 502);
  }
}

// The status is 502, as for an answer without a usable address, so the text is what tells the two
// apart. It must come through unchanged.
TEST(PluginUiUrl, AFailedUiToolKeepsTheHostsText) {
  Bridge bridge;
  bridge.tools.set("open_page", ToolOutcome::failure("插件进程退出了"));
  const auto reply = bridge.post("/api/plugins/ts/ui-url", "");
  EXPECT_EQ(reply.status, 502u);
  EXPECT_EQ(json::parse(reply.body), json({{"error", "插件进程退出了"}}));
}

}  // namespace
