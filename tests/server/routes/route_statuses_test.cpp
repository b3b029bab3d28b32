// The status and text of failures whose answer is fixed, each sent through
// the program's own router over loopback: a peer, a plugin program or a
// source that failed answers 502, a refusal its kind's status, a route whose
// every failure has one status that status whatever failed, the router and
// the protocol endpoints their protocols' statuses.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/store/session_store.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "platform/child_process.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/backup/import_task.hpp"
#include "server/backup_api/import_endpoints.hpp"
#include "server/peer/local_request.hpp"
#include "server/plans/apply_plan.hpp"
#include "server/plans/plan_store.hpp"
#include "server/plugins_api/remote_change.hpp"
#include "server/push/settings.hpp"
#include "server/update/apply.hpp"
#include "server/agent_api/model_endpoints.hpp"
#include "server/update/install_layer.hpp"
#include "server/routes/app_router.hpp"
#include "server/http/response.hpp"
#include "server/routes/route_table.hpp"
#include "server/support/fixture_assets.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"
#include "support/child_process.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"
#include "server/support/request_headers.hpp"

namespace {

using halvane_test::HttpReply;
using halvane_test::kJson;
using halvane_test::kJsonRemote;
using halvane_test::kRemote;
using halvane_test::TestClient;
using halvane_test::TestServer;

// A loopback port nothing listens on: bound, read, closed.
unsigned short closed_port() {
  // The socket is closed again before the port is returned, so a connect to it is refused at once
  // instead of waiting, as long as no other program takes the port in between.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind lets the system choose a free port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname reads the buffer's size from here and writes the used length back. Without that
  // call addr would still hold port 0 and not the one chosen.
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  // The port is stored in network byte order. Without ntohs, port 8620 (0x21AC) would read as
  // 44065 (0xAC21) on a little-endian machine.
  return ntohs(addr.sin_port);
}

// Everything one row owns. tmp is declared before state, so the folder exists when the state is
// built on it and is removed only after this hold on the state is gone.
struct Served {
  halvane_test::TempDir tmp;
  std::shared_ptr<halvane::AppState> state = halvane_test::make_app_state(tmp);
  // Texts a setup learns (an address, a plan id), put in place of their
  // names in the row's target, body and text.
  std::vector<std::pair<std::string, std::string>> names;
};

using Setup = std::function<void(Served&)>;

namespace mp = halvane::plans;
using halvane_test::ProjectDir;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;

// One stored target named "far" whose address nothing answers.
void far_target(Served& s) {
  // The port was just closed, so a connection attempt fails quickly and in the same way for each
  // row.
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port());
  // The name includes the full-width colon on purpose. Only the far： of an expected text is
  // replaced by the address, while /api/push/targets/far/hello and the target field of a body keep
  // far, which is the stored id.
  s.names.emplace_back("far：", url + "：");
  // On a failed save ASSERT_TRUE leaves only this setup; the row's request is still sent.
  ASSERT_TRUE(halvane::push::save_targets(s.state->data_dir,
                                          {halvane::push::Target{.id = "far",
                                                                 .name = "far",
                                                                 .url = url,
                                                                 .key = "B4NWTCF2GHZ6YEA7",
                                                                 .added_at = "",
                                                                 .last = std::nullopt}}));
}

// The plugin "pg" with a page, whose real program answers every tool call
// with a JSON-RPC error. Installed before the state is built, as at start.
void plugin_answering_errors(Served& s) {
  // Done before the state is rebuilt below, so that a plugin started from it is run by the
  // launcher beside the halvane binary.
  quarn_platform::set_launcher_path(halvane_test::halvane_bin().parent_path() /
                                    quarn_platform::kLauncherName);
  const std::string script =
      (std::filesystem::path(HALVANE_TESTS_DIR) / "plugins" / "fixtures" / "mcp_plugin.py")
          .string();
  // Built as a JSON array and printed by to_compact, so quotes or backslashes in the script's path
  // are escaped correctly in plugin.json.
  quarn_core::json::Array args;
  args.emplace_back(script);
  // Passed to the script as its argument; with it the fixture answers its tool calls with errors.
  args.emplace_back(std::string("error"));
  // In the format string {{ and }} stand for single braces. The one plain {} takes the argument
  // array.
  s.tmp.write("data/plugins/pg/plugin.json",
              fmt::format(R"({{"id":"pg","name":"页面插件","description":"d","version":"1.0.0",)"
                          R"("tools":["read_x"],"run":{{"command":"python3","args":{}}},)"
                          R"("ui":{{"entry":"web/index.html"}}}})",
                          quarn_core::json::to_compact(quarn_core::json::Value(std::move(args)))));
  // The page that the manifest above names as its ui entry.
  s.tmp.write("data/plugins/pg/web/index.html", "<p>page</p>");
  // Replaces the state Served made at its own start, when the plugin's files did not exist yet.
  // The test takes served.state only after the setup, so it gets this one.
  s.state = halvane_test::make_app_state(s.tmp);
}

// The screen "main" and a backup folder that is a file.
void screen_without_backup(Served& s) {
  ProjectDir project(s.state->data_dir);
  project.screen(halvane_test::ScreenBuilder("main", "主画面").build());
  // A plain file under this name keeps the backup folder from being created, so a backup fails.
  // The manual backup then answers 500, while the screen delete goes on and answers 200.
  project.raw("backups", "not a folder");
}

// Tags named in expression are what the formula depends on: A + 1 uses the tag A.
TagDef calc(std::string name, std::string expression) {
  TagDef t = halvane_test::tag_named(std::move(name));
  t.kind = TagKind::calc;
  t.expression = std::move(expression);
  return t;
}

// The tag A and a calculated tag whose formula names a tag that is gone.
void broken_formula(Served& s) {
  // Written straight into the project, because the API's checks refuse such a formula. Renaming A
  // is then refused for Bad, although Bad does not use A.
  ProjectDir(s.state->data_dir).tags({halvane_test::tag_named("A"), calc("Bad", "Gone + 1")});
}

// Receiving pushes switched on with a pass phrase.
void receiving(Served& s) {
  // With receiving on and a key set, the missing signature is all that can be refused. The answer
  // is 401, where a machine with receiving off answers 403.
  ASSERT_TRUE(halvane::push::save_receive_settings(
      s.state->data_dir, halvane::push::ReceiveSettings{.enabled = true,
                                                         .key = "B4NWTCF2GHZ6YEA7",
                                                         .key_created_at = "",
                                                         .events = {}}));
}

// The alarm rule r1.
void one_rule(Served& s) {
  // The rule exists, so the refusal of the shelve must come from its duration of 0 and not from a
  // missing rule.
  ProjectDir(s.state->data_dir).alarms({halvane_test::rule_on("r1", "T1")});
}

// A chat session store that keeps nothing: creating a session fails.
void no_session_store(Served& s) {
  // Exchanged on the state before the service is built from it, so requests meet this store from
  // the start.
  s.state->agent->sessions = std::make_shared<quarn_agent::store::NullSessionStore>();
}

// The tag A and a calculated tag whose formula uses it.
void used_tag(Served& s) {
  // Serves two conflicts: A cannot be created a second time, and it cannot be deleted while Sum
  // uses it.
  ProjectDir(s.state->data_dir).tags({halvane_test::tag_named("A"), calc("Sum", "A + 1")});
}

// The tag T1 and the alarm rule r1 on it.
void rule_on_a_tag(Served& s) {
  // The tag T1 is there as well, so the new rule's only trouble is its id r1, which is taken.
  const ProjectDir project(s.state->data_dir);
  project.tags({halvane_test::tag_named("T1")});
  project.alarms({halvane_test::rule_on("r1", "T1")});
}

// The screen "bad" whose file is not JSON.
void broken_screen(Served& s) {
  // Written raw, since the screen builder gives a well-formed screen. An object opened and never
  // closed does not parse: both reads answer 500 for it, the delete 400.
  ProjectDir(s.state->data_dir).raw("project/screens/bad/screen.json", "{");
}

// A plan card renaming T1, which is not in the table: its apply fails.
void stale_rename_plan(Served& s) {
  // Put into the plan store directly, so nothing compares it with the tag table until it is
  // applied. The fresh project has no T1, and the apply finds that out.
  auto card = s.state->plans->create_card(
      "rename_tag", mp::PlanAction(mp::PersistedAction(mp::RenameTag{"T1", "T2"})));
  // card is dereferenced on the next line, so a failed creation has to end the setup here.
  ASSERT_TRUE(card) << card.error().joined();
  // The id is made at run time, so the row writes {plan} in its target and with_names puts the id
  // there.
  s.names.emplace_back("{plan}", card->id);
}

// One request and its fixed answer, as plain data. The rows are built before any setup runs, so
// whatever a setup learns reaches them through Served::names.
struct Row {
  const char* label;
  std::string method;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Empty when a fresh project will do. The test asks before calling, because calling an empty
  // std::function throws.
  Setup setup;
  unsigned status;
  // The JSON error's text, or the whole plain body; empty: not compared.
  // `far` stands for the unanswering target's address, `{plan}` for the
  // plan's id.
  std::string text;
};

std::string with_names(std::string text, const Served& served) {
  for (const auto& [name, value] : served.names)
    for (std::size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  return text;
}

// Gives the error member of a JSON object. For anything else, such as a plain text body or an
// object whose error is missing or not a string, it gives the whole body, so a failed comparison
// shows what really came.
std::string error_text(const HttpReply& r) {
  auto parsed = quarn_core::json::parse(r.body);
  // as_object() below is right only for an object, so both a failed parse and other kinds of JSON
  // leave here.
  if (!parsed || !parsed->is_object()) return r.body;
  const quarn_core::json::Value* error = parsed->as_object().find("error");
  return error != nullptr && error->is_string() ? error->as_string() : r.body;
}

// Each row gets its own data folder, state, server and client, so no row depends on what another
// has changed.
TEST(RouteStatuses, EachFixedFailureAnswersItsStatusAndText) {
  // far is followed by the full-width colon that far_target registered, so with_names turns it
  // into the address with its port.
  const std::string unreachable = "连不上 far：对方没开机、服务没在跑，或地址 / 端口不对";
  // Some inputs are chosen at an edge. 2'097'153 blanks are one byte more than 2 MiB. " Nope " is
  // reported as nope, trimmed and in lower case, while " x" as a push target keeps its blank. "
  // line_a " repeats line_a once trimmed. In the console paths %2e%2e decodes to two dots, %5C to
  // a backslash, and the byte %FF cannot occur in UTF-8. A row with an empty text checks the
  // status alone.
  const std::vector<Row> rows = {
      // The peer failed: 502 with the sender's text unchanged.
      {"a target that does not answer its test", "POST", "/api/push/targets/far/hello", "", {},
       far_target, 502, unreachable},
      {"a target that does not answer an apply", "POST", "/api/push/out/apply",
       R"({"target":"far","token":"t"})", kJson, far_target, 502, unreachable},
      {"a target that does not answer an undo", "POST", "/api/push/out/undo",
       R"({"target":"far","snapshot":"s"})", kJson, far_target, 502, unreachable},
      {"a target that does not answer a precheck", "POST", "/api/push/out/precheck",
       R"({"target":"far"})", kJson, far_target, 502, unreachable},
      {"a new target that fails its live test", "POST", "/api/push/targets",
       R"({"url":"127.0.0.1:1","key":"B4NW-TCF2-GHZ6-YEA7"})", kJson, {}, 400,
       "试连失败：连不上 http://127.0.0.1:1：对方没开机、服务没在跑，或地址 / 端口不对"},
      {"a test of no target by that name", "POST", "/api/push/targets/nope/hello", "", {}, {}, 404,
       "下发目标里没有「nope」"},
      {"a target test from another computer", "POST", "/api/push/targets/far/hello", "", kRemote,
       far_target, 403, "试连下发目标只能在服务所在电脑上操作"},
      {"a target delete of no such target", "DELETE", "/api/push/targets/nope", "", {}, {}, 404,
       "没有这台机器"},
      {"a new target with a short pass phrase", "POST", "/api/push/targets",
       R"({"url":"127.0.0.1:1","key":"B4NW"})", kJson, {}, 400,
       "接收口令是 16 位（形如 B4NW-8TCF-2GHZ-6YEA），在对方机器设置页「接收下发」里看"},
      {"no target by that name", "POST", "/api/push/out/apply", R"({"target":" x","token":"t"})",
       kJson, {}, 404, "下发目标里没有「 x」"},
      // A push received: the receiver's checks.
      {"a push while receiving is off", "GET", "/api/push/in/hello", "", {}, {}, 403,
       "这台机器没有打开「接收下发」，请到它本机的设置页打开"},
      {"a push without its signature", "GET", "/api/push/in/hello", "", {}, receiving, 401,
       "缺少下发签名（要从另一台 QUARN 的「下发到其他机器」发起）"},
      // The source's side: 502 whatever failed.
      {"a download from a source that is not listed", "POST", "/api/plugin-sources/download",
       R"({"source":"nope","id":"p"})", kJson, {}, 502, "没有这个订阅源：nope"},
      // Refusals by their kinds, and routes of one status.
      {"a screen that does not exist", "DELETE", "/api/screens/x1", "", {}, {}, 404,
       "找不到画面：x1"},
      {"a channel that does not exist", "DELETE", "/api/channels/nope", "", {}, {}, 404,
       "找不到通道「nope」"},
      {"the last channel", "DELETE", "/api/channels/default_sim", "", {}, {}, 409,
       "至少需保留 1 条通信通道，无法删除最后一条通道"},
      {"a channel id outside the rule", "POST", "/api/channels", R"({"id":"Bad Id"})", kJson, {},
       400, "通道 ID「Bad Id」无效：需以小写字母开头，仅含小写字母/数字/下划线/短横线（2–48 字符）"},
      {"an assistant address with a password", "POST", "/api/clients/install",
       R"({"client":"claude","mcp_url":"http://u:p@127.0.0.1:8620/mcp"})", kJson, {}, 400,
       "MCP 地址不能带用户名或密码"},
      {"a launch of an assistant not in the catalogue", "POST", "/api/clients/launch",
       R"({"client":" Nope "})", kJson, {}, 400, "不支持的客户端：nope"},
      {"a tag renamed onto the reserved prefix", "PUT", "/api/tags/T1", R"({"name":"System_T1"})",
       kJson, {}, 400, "系统内置变量（System_*）为只读运行态变量，不允许修改"},
      // The plugin host and the plugin routes.
      {"a plugin that answers with an error of its own", "POST", "/api/plugins/pg/ui-call",
       R"({"tool":"read_x"})", kJson, plugin_answering_errors, 502, "插件返回错误：未知错误"},
      {"a page call to a plugin that is not installed", "POST", "/api/plugins/nope/ui-call",
       R"({"tool":"read_x"})", kJson, {}, 404, "没有装插件「nope」"},
      {"a page of a plugin that is not installed", "GET", "/api/plugins/nope/ui", "", {}, {}, 404,
       ""},
      {"a switch of a plugin that is not installed", "POST", "/api/plugins/nope/enabled",
       R"({"enabled":false})", kJson, {}, 400, "没有装插件「nope」"},
      {"a lend of a plugin that is not installed", "POST", "/api/plugins/nope/tools",
       R"({"tool":"t","lent":true})", kJson, {}, 400, "没有装插件「nope」"},
      {"a plugin plan that is not pending", "POST", "/api/plugins/apply", R"({"plan_id":"nope"})",
       kJson, {}, 400, "该变更方案已过期或因服务重启失效，请点击重新生成后再确认执行。"},
      {"a plugin change from another computer", "POST", "/api/plugins/apply",
       R"({"plan_id":"nope"})", kJsonRemote, {}, 403,
       std::string(halvane::plugins_api::kRemoteChangeRefusal)},
      {"a plugin upload that is not a zip", "POST", "/api/plugins/upload", "abc", {}, {}, 400,
       "只收 .zip 压缩包"},
      {"a plugin upload from another computer", "POST", "/api/plugins/upload", "PK..", kRemote,
       {}, 403, std::string(halvane::plugins_api::kRemoteChangeRefusal)},
      {"a source address with a password", "POST", "/api/plugin-sources",
       R"({"name":"s","url":"https://u:p@example.com/index.json"})", kJson, {}, 400,
       "地址里不能带账号密码"},
      {"a plugin that is not installed", "GET", "/api/plugins/nope", "", {}, {}, 404,
       "没有装插件「nope」"},
      {"the logs of a plugin that is not installed", "GET", "/api/plugins/nope/logs", "", {}, {},
       404, "没有装插件「nope」"},
      {"a page address of a plugin that is not installed", "POST", "/api/plugins/nope/ui-url",
       "", {}, {}, 404, "没有装插件「nope」"},
      {"the official source removed", "DELETE", "/api/plugin-sources/official", "", {}, {}, 400,
       "官方源不能删；不想用可以把开关关掉"},
      {"a source switched that is not listed", "POST", "/api/plugin-sources/nope/enabled",
       R"({"enabled":false})", kJson, {}, 400, "没有这个订阅源：nope"},
      {"a local folder forgotten that is not scanned", "POST", "/api/plugin-sources/forget-local",
       R"({"path":"/nowhere"})", kJson, {}, 400, "没有在扫这个文件夹：/nowhere"},
      {"a local folder added without a path", "POST", "/api/plugin-sources/add-local",
       R"({"path":""})", kJson, {}, 400, "请填文件夹路径"},
      // The update.
      {"an update asked of a program outside an installation", "POST", "/api/update/apply", "",
       {}, {}, 400, std::string(halvane::update::kDevelopmentMode)},
      {"an update asked from another computer", "POST", "/api/update/apply", "", kRemote, {}, 403,
       std::string(halvane::update::kRemoteApply)},
      // Screens.
      {"a screen delete whose backup fails goes on", "DELETE", "/api/screens/main", "", {},
       screen_without_backup, 200, ""},
      {"a screen that is not there", "GET", "/api/screens/x1", "", {}, {}, 404, "找不到画面：x1"},
      {"a screen whose file does not parse", "GET", "/api/screens/bad", "", {}, broken_screen, 500,
       ""},
      {"the delete check of a screen that does not parse", "GET", "/api/screens/bad/delete-check",
       "", {}, broken_screen, 500, ""},
      {"a delete of a screen that does not parse", "DELETE", "/api/screens/bad", "", {},
       broken_screen, 400, ""},
      {"the live values of a screen that is not there", "GET", "/api/screens/x1/live", "", {}, {},
       404, "找不到画面：x1"},
      {"the data folder opened from another computer", "POST", "/api/system/open-data-dir", "",
       kRemote, {}, 403,
       "当前为远程或系统服务访问，无法直接弹出服务端文件夹窗口，请复制路径后在目标主机查看。"},
      // Backups.
      {"a manual backup that cannot be written", "POST", "/api/backup/run", "", {},
       screen_without_backup, 500, ""},
      {"a precheck of a name that is no backup", "POST", "/api/backup/snapshots/x.zip/precheck",
       "", {}, {}, 400, "备份文件名不对：x.zip"},
      {"a precheck of a backup asked from another computer", "POST",
       "/api/backup/snapshots/x.zip/precheck", "", kRemote, {}, 403,
       std::string(halvane::backup_api::kImportLocalOnly)},
      // Tags.
      {"a batch rename that leaves a formula broken", "POST", "/api/tags/batch-rename",
       R"({"names":["A"],"prefix":"n_"})", kJson, broken_formula, 400,
       "批量改名后公式校验未通过，未保存：计算点 'Bad' 引用了不存在的变量 'Gone'"},
      {"a rename that leaves a formula broken", "PUT", "/api/tags/A", R"({"name":"A2"})", kJson,
       broken_formula, 400, "计算点 'Bad' 引用了不存在的变量 'Gone'"},
      {"an update of a tag that is not there", "PUT", "/api/tags/Z", R"({"name":"Z"})", kJson, {},
       404, "找不到变量：Z"},
      {"a batch of no tags", "POST", "/api/tags/batch-create",
       R"({"template":{"name":"P1"},"count":0})", kJson, {}, 400, "批量生成数量需在 1..=100 之间"},
      {"a read of a blank name", "POST", "/api/tags/%20/read", "", {}, {}, 400, "变量名不能为空"},
      {"a tag created with the reserved prefix", "POST", "/api/tags", R"({"name":"System_X"})",
       kJson, {}, 400, "系统内置变量（System_*）由引擎自动维护，不能手动新建"},
      {"a tag deleted with the reserved prefix", "DELETE", "/api/tags/System_X", "", {}, {}, 400,
       "系统内置变量（System_*）不允许删除"},
      {"a tag created twice", "POST", "/api/tags", R"({"name":"A"})", kJson, used_tag, 409,
       "变量「A」已存在，不能重复创建"},
      {"a tag deleted that a formula uses", "DELETE", "/api/tags/A", "", {}, used_tag, 409, ""},
      {"a delete of a tag that is not there", "DELETE", "/api/tags/Z", "", {}, {}, 404,
       "找不到变量：Z"},
      {"the impact of a tag that is not there", "GET", "/api/tags/Z/impact", "", {}, {}, 404,
       "找不到变量：Z"},
      // Change plans and the chat's cards.
      {"a confirmed plan whose apply fails", "POST", "/api/agent/plans/{plan}/apply", "", {},
       stale_rename_plan, 400, "变量「T1」已不存在"},
      {"a plan card whose plan is gone", "POST", "/api/agent/plans/nope/apply", "", {}, {}, 410,
       "该变更方案已过期或因服务重启失效，请点击重新生成后再确认执行。"},
      {"a chat session the store cannot create", "POST", "/api/agent/sessions", "", {},
       no_session_store, 500, "会话库未打开"},
      {"a chat session that is not there", "GET", "/api/agent/sessions/nope", "", {}, {}, 404,
       "找不到该对话记录"},
      {"a model configuration changed from another computer", "PUT", "/api/agent/model", "{}",
       kJsonRemote, {}, 403, std::string(halvane::agent_api::kSaveNotLocal)},
      {"receiving switched from another computer", "PUT", "/api/push/receive",
       R"({"enabled":true})", kJsonRemote, {}, 403, "打开或关闭接收下发只能在服务所在电脑上操作"},
      {"a new pass phrase asked from another computer", "POST", "/api/push/receive/rotate", "",
       kRemote, {}, 403, "更换接收口令只能在服务所在电脑上操作"},
      {"a live screen that is not there", "GET", "/api/ws/screens/x1", "",
       {{"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
       {}, 404, "找不到画面：x1"},
      // Settings.
      {"settings with one channel id twice", "PUT", "/api/datasource",
       R"({"channels":[{"id":"line_a","kind":"sim"},{"id":" line_a ","kind":"sim"}]})", kJson, {},
       400, "驱动配置无效：通道 ID「line_a」重复"},
      // Alarms.
      {"a shelve of a rule that is not there", "POST", "/api/alarms/rules/nope/shelve",
       R"({"duration_min":10})", kJson, {}, 404, "找不到报警规则：nope"},
      {"an acknowledgement of an alarm that is not active", "POST", "/api/alarms/x9/ack", "", {},
       {}, 404, "找不到活动报警：x9"},
      {"an alarm rule created under a taken id", "POST", "/api/alarms/rules",
       R"({"id":"r1","name":"高","tag":"T1","threshold":1})", kJson, rule_on_a_tag, 409,
       "报警规则 ID「r1」已存在"},
      {"an alarm rule deleted that is not there", "DELETE", "/api/alarms/rules/nope", "", {}, {},
       404, "找不到报警规则：nope"},
      {"a shelve for no time", "POST", "/api/alarms/rules/r1/shelve", R"({"duration_min":0})",
       kJson, one_rule, 400, "屏蔽时长需在 1 分钟至 7 天（10080 分钟）之间"},
      // History groups.
      {"a history group refused by its checks", "POST", "/api/history/groups",
       R"({"id":"","name":""})", kJson, {}, 400, ""},
      {"a history group that is not there", "DELETE", "/api/history/groups/nope", "", {}, {}, 404,
       "找不到归档组：nope"},
      // Project import.
      {"an import precheck without a package", "POST", "/api/project/import/precheck", "", {}, {},
       400, std::string(halvane::backup_api::kNoPackage)},
      {"an import precheck from another computer", "POST", "/api/project/import/precheck", "",
       kRemote, {}, 403, std::string(halvane::backup_api::kImportLocalOnly)},
      {"an import whose precheck is gone", "POST", "/api/project/import/apply",
       R"({"token":"nope"})", kJson, {}, 400, std::string(halvane::backup::kPrecheckExpired)},
      // The router.
      {"a method the path does not take", "PATCH", "/api/tags/T1", "", {}, {}, 405, ""},
      {"a body over the route's limit", "PUT", "/api/datasource", std::string(2'097'153, ' '),
       kJson, {}, 413, ""},
      {"a JSON body sent as text", "PUT", "/api/datasource", "{}",
       {{"Content-Type", "text/plain"}}, {}, 415,
       "Expected request with `Content-Type: application/json`"},
      // Protocol answers.
      {"an event stream asked of the MCP endpoint", "GET", "/mcp", "",
       {{"Accept", "text/event-stream"}}, {}, 405, ""},
      {"an MCP body that is not JSON", "POST", "/mcp", "{", kJson, {}, 400, ""},
      {"a console file that is not there", "GET", "/missing.js", "", {}, {}, 404, ""},
      {"a console path that climbs out", "GET", "/a/%2e%2e/b", "", {}, {}, 400, ""},
      {"another method of the MCP endpoint", "PUT", "/mcp", "", {}, {}, 405, ""},
      {"a console path with an escaped backslash", "GET", "/a%5Cb", "", {}, {}, 400, ""},
      {"a console path that is not UTF-8", "GET", "/%FF", "", {}, {}, 400, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Served served;
    // Must come before the server is built, since a setup may replace served.state or parts of it.
    if (row.setup) row.setup(served);
    TestServer server(halvane::routes::app_service(
        served.state, {.api = std::nullopt,
                       .mcp = std::nullopt,
                       .assets = &halvane_test::fixture_console_assets}));
    TestClient client(server.port());
    // Names are replaced in the target and the body but not in the headers, so a header cannot
    // carry a learned value.
    const HttpReply r = client.request(row.method, with_names(row.target, served), row.headers,
                                       with_names(row.body, served));
    // A program a row started ends while the server's loops, which hold its
    // pipes, still run.
    halvane_test::run_awaitable(served.state->plugins->supervisor().shutdown());
    EXPECT_EQ(r.status, row.status) << r.body;
    // The expected text goes through the same replacement as the request, so both speak of the
    // same address or id.
    const std::string want = with_names(row.text, served);
    if (!want.empty()) {
      // Compared whole: a reworded or extended message fails here even when the status is right.
      EXPECT_EQ(error_text(r), want);
    }
  }
}

// The access column as a remote caller meets it, one row per kind of rule:
// refused before the body, after the body or query decodes, with the local
// test's own text, with the body never read, shown the route's view for
// afar; and a local caller of a local-manage route while the server runs as
// a Windows service.
TEST(RouteAccess, EachKindOfRuleRefusesAsItsRouteSays) {
  // The connection itself comes from loopback. A Host that is not a loopback name is enough to
  // count as remote, so no second machine is needed.
  const std::vector<std::pair<std::string, std::string>> far = {{"Host", "192.168.1.20:8620"}};
  // For routes that decode a JSON body: the content type has to be right, or the answer would be
  // about the type and not about the caller.
  const std::vector<std::pair<std::string, std::string>> far_json = {
      {"Host", "192.168.1.20:8620"}, {"Content-Type", "application/json"}};
  // The local test quotes the Host as received, port included, so this text belongs to the headers
  // above.
  const std::string manage_refusal =
      "当前正通过远程地址（192.168.1.20:8620）访问，为保护安全不能直接修改远程主机上的助手配置；"
      "请点击「复制指令」贴给本机 AI 助手，或在本机桌面版中填入该地址一键接入。";
  // Differs from Row in two ways: the run mode can be set, and the state of the connection after
  // the answer is checked.
  struct AccessRow {
    const char* label;
    std::string run_mode;
    std::string method;
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string text;  // the JSON error's text, or the start of a plain body
    bool closes;       // the refusal closes the connection, the body unread
  };
  // What is decoded first shows in the status. For a remote caller "{" gives 400 and an action of
  // the wrong type 422, both from the reader, while a well-formed body on such a route gets the
  // 403. The same holds for the query: with_data=x is no flag and gives 400, no query at all gives
  // 403. An optional body left out decodes as nothing, so the probe is refused for its caller. The
  // two rows without a Host of their own are local callers and meet the Windows service rule
  // instead.
  const std::vector<AccessRow> rows = {
      {"local, before the body", "console", "DELETE", "/api/push/targets/abcd0001", "", far, 403,
       "删除下发目标只能在服务所在电脑上操作", false},
      {"local, no body at all", "console", "POST", "/api/backup/run", "", far, 403,
       "手动备份只能在服务所在电脑上操作", false},
      {"local, the body decodes first", "console", "PUT", "/api/push/receive",
       R"({"enabled":true})", far_json, 403, "打开或关闭接收下发只能在服务所在电脑上操作", false},
      {"local, a malformed body gets the reader's answer", "console", "PUT", "/api/push/receive",
       "{", far_json, 400, "Failed to parse the request body as JSON", false},
      {"local, a body of the wrong shape gets the reader's answer", "console", "POST",
       "/api/plugins/plan", R"({"action":1})", far_json, 422, "Failed to deserialize the JSON body",
       false},
      {"local, an optional body left out", "console", "POST", "/api/agent/model/probe", "", far,
       403, "仅允许在本机访问时测试模型连接配置", false},
      {"local, the query decodes first", "console", "GET", "/api/project/export?with_data=x", "",
       far, 400, "Failed to deserialize query string", false},
      {"local, a good query", "console", "GET", "/api/project/export", "", far, 403,
       "导出工程只能在服务所在电脑上操作", false},
      {"local-manage with the route's own text", "console", "POST", "/api/backup/open-dir", "", far,
       403, "打开备份目录只能在服务端本机上操作（会在服务端主机上建目录或弹窗口）。", false},
      {"local-manage with the local test's text", "console", "POST", "/api/clients/launch",
       R"({"copy_only":true})", far_json, 403, manage_refusal, false},
      {"local-manage refuses this computer under the Windows service",
       "windows_service",
       "POST",
       "/api/clients/launch",
       R"({"copy_only":true})",
       {{"Content-Type", "application/json"}},
       403,
       std::string(halvane::peer::kWindowsServiceRefusal),
       false},
      {"local-manage: a local caller under the service still gets the body's answer",
       "windows_service",
       "POST",
       "/api/clients/install",
       "{",
       {{"Content-Type", "application/json"}},
       400,
       "Failed to parse the request body as JSON",
       false},
      {"local with the body unread", "console", "POST", "/api/plugins/upload", "zip bytes", far,
       403, std::string(halvane::plugins_api::kRemoteChangeRefusal), true},
      {"local with the body unread, a package", "console", "POST",
       "/api/project/import/precheck", "package bytes", far, 403,
       std::string(halvane::backup_api::kImportLocalOnly), true},
      {"local with a view for afar", "console", "GET", "/api/push/targets", "", far, 200,
       R"({"local":false,"targets":[]})", false},
  };
  for (const AccessRow& row : rows) {
    SCOPED_TRACE(row.label);
    halvane_test::TempDir tmp;
    // The run mode is handed over when the state is made, so each row builds its own state and
    // server.
    auto state = halvane_test::make_app_state(tmp, {.run_mode = row.run_mode});
    TestServer server(halvane::routes::app_service(state));
    TestClient client(server.port());
    const HttpReply r = client.request(row.method, row.target, row.headers, row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (!row.text.empty()) {
      // Refusals are JSON with a fixed error text and are compared whole. The other answers are
      // plain bodies, where only the beginning is fixed and details may follow.
      if (row.status == 403)
        EXPECT_EQ(error_text(r), row.text);
      else
        EXPECT_TRUE(r.body.starts_with(row.text)) << r.body;
    }
    // A body left unread would be taken for the start of the next request on the same connection,
    // so such a refusal has to close it. Where the body was read or there was none, the connection
    // stays open.
    EXPECT_EQ(r.closes(), row.closes);
  }
}

// Every route of the table that admits only some callers refuses one on
// another computer: 403 with its row's text, or, where the body or query is
// read first, the reader's answer to a malformed one, or its view for afar. A refusal written back
// into a handler would not change this; a rule lost from the table would.
TEST(RouteAccess, EveryGuardedRouteRefusesACallerFromAfar) {
  using halvane::routes::Reach;
  halvane_test::TempDir tmp;
  // One state and server do for the whole table, because each request is meant to end in a
  // refusal, a reader's error or a view.
  auto state = halvane_test::make_app_state(tmp);
  TestServer server(halvane::routes::app_service(state));
  // Counts the routes really checked. Without it, a table whose rules were all lost would skip
  // every row and pass.
  std::size_t guarded = 0;
  for (const halvane::routes::RouteRow& row : halvane::routes::route_table()) {
    // Open to all callers, so there is nothing to refuse.
    if (row.access.reach == Reach::any) continue;
    ++guarded;
    // The patterns in the table leave out this prefix.
    std::string target = "/api";
    // Puts x1 in the place of each {...}: a pattern /a/{b}/c becomes /api/a/x1/c. Nothing called
    // x1 has to exist, since the caller is refused before the lookup.
    for (std::string_view rest = row.pattern; !rest.empty();) {
      const auto open = rest.find('{');
      // With no brace left, open is npos and substr takes all of the rest.
      target += rest.substr(0, open);
      // Has to come before x1 is added. On this path rest is not shortened, so without the break
      // the loop would not end.
      if (open == std::string_view::npos) break;
      target += "x1";
      // Continues behind the closing brace. Every { in a pattern needs its }, because npos + 1 is
      // 0 and rest would never get shorter.
      rest.remove_prefix(rest.find('}', open) + 1);
    }
    SCOPED_TRACE(std::string(halvane::http::method_text(row.method)) + " " + target);
    // Such a route does not refuse a caller from afar but answers 200 with a reduced view. The
    // expected body comes from the row's own function, so the test follows a change of the view.
    if (row.access.remote_view != nullptr) {
      TestClient client(server.port());
      const HttpReply r = client.request(halvane::http::method_text(row.method), target,
                                         {{"Host", "10.0.0.9:8620"}}, "");
      const halvane::http::Response view = row.access.remote_view();
      EXPECT_EQ(r.status, 200u) << r.body;
      EXPECT_EQ(r.body, view.body_text());
      continue;
    }
    // Only the local-manage test has words of its own to fall back on.
    if (row.access.reach == Reach::local) EXPECT_FALSE(row.access.refusal.empty());
    // These routes decode before they test the caller. Broken input is sent to them on purpose:
    // the reader's 400 must come, not the 403.
    const bool reads_first = row.access.read_first != nullptr;
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "10.0.0.9:8620"}};
    // Without the JSON type the reader would answer 415 and never get as far as parsing the body.
    if (reads_first) headers.emplace_back("Content-Type", "application/json");
    // A query is read first only by the export, whose one field takes a flag.
    const bool by_query = reads_first && row.method == halvane::http::Method::get;
    // A client for each row, as a refusal that leaves the body unread closes its connection.
    TestClient client(server.port());
    // Three cases: a query that is read first gets x where a flag belongs, a body that is read
    // first gets an unclosed brace, and all other routes get neither.
    const HttpReply r = client.request(halvane::http::method_text(row.method),
                                       by_query ? target + "?with_data=x" : target, headers,
                                       reads_first && !by_query ? "{" : "");
    if (reads_first) {
      EXPECT_EQ(r.status, 400u) << r.body;
      // The common beginning of the reader's texts for a malformed body and for a malformed query.
      EXPECT_TRUE(r.body.starts_with("Failed to")) << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 403u) << r.body;
    // A local-manage route without a text of its own answers in the words of the local test, so
    // only its status is checked here.
    if (!row.access.refusal.empty()) EXPECT_EQ(error_text(r), row.access.refusal);
  }
  EXPECT_GT(guarded, 0u);
}

// The rule lives in the table alone: no handler refuses a remote caller by
// hand ("if (!peer::is_local_request(...))" or an early return on the
// local-manage test). A handler may still read the test to shape a view.
TEST(RouteAccess, NoHandlerRefusesARemoteCallerByHand) {
  namespace fs = std::filesystem;
  // Scans the source files themselves, so the source tree has to lie beside the tests folder when
  // the test runs.
  const fs::path server_dir = fs::path(HALVANE_TESTS_DIR) / ".." / "src" / "server";
  // Two shapes joined by a bar: an if on the negated is_local_request, and an if that stores
  // local_manage_check in a variable and tests its negation. \s* also matches line breaks, so a
  // condition wrapped over several lines is found, and [^;]* keeps the second shape within its
  // initialiser.
  const std::regex by_hand(
      R"(if\s*\(\s*!\s*peer::is_local_request\s*\()"
      R"(|if\s*\(\s*auto\s+\w+\s*=\s*peer::local_manage_check\s*\([^;]*\);\s*!\s*\w+\s*\))");
  // The pattern is tried on known text first. If it matched nothing, the scan below would pass
  // whatever the sources contain.
  ASSERT_TRUE(std::regex_search("if (!peer::is_local_request(request.headers()))", by_hand));
  ASSERT_TRUE(std::regex_search(
      "if (auto gate = peer::local_manage_check(state.run_mode, request.headers()); !gate)",
      by_hand));
  // Storing the result to shape a view is allowed, so this form must not match.
  ASSERT_FALSE(std::regex_search("const bool local = peer::is_local_request(h);", by_hand));
  for (const auto& entry : fs::recursive_directory_iterator(server_dir)) {
    const fs::path& path = entry.path();
    if (!entry.is_regular_file() || path.extension() != ".cpp") continue;
    // generic_string() uses forward slashes on every platform, which the search for the first
    // folder relies on.
    const std::string relative = fs::relative(path, server_dir).generic_string();
    // push_api/x.cpp gives push_api. A file directly in the server folder has no slash, so its
    // whole name is taken and the next line skips it.
    const std::string top = relative.substr(0, relative.find('/'));
    // Only the folders that hold route handlers are searched: those ending in _api, and api and
    // channels. Elsewhere, as in peer, the tests may be used freely.
    if (!top.ends_with("_api") && top != "api" && top != "channels") continue;
    std::ifstream in(path);
    std::stringstream text;
    // The whole file goes into one string, because reading line by line would miss a condition
    // that spans lines.
    text << in.rdbuf();
    const std::string source = text.str();
    // Not fatal, so one run names each offending file and not just the first.
    EXPECT_FALSE(std::regex_search(source, by_hand))
        << relative << " refuses a remote caller itself; give its route an access rule";
  }
}

}  // namespace
