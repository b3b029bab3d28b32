// The status and text of failures whose answer is fixed, each sent through
// the program's own router over loopback: a peer or source that failed
// answers 502, a refusal its kind's status, a route whose every failure has
// one status that status whatever failed, the protocol endpoints their
// protocols' statuses.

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

#include "core/json/reader.hpp"
#include "server/backup_api/import_endpoints.hpp"
#include "server/peer/local_request.hpp"
#include "server/plugins_api/remote_change.hpp"
#include "server/push/settings.hpp"
#include "server/routes/app_router.hpp"
#include "server/routes/route_table.hpp"
#include "server/support/fixture_assets.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"
#include "support/temp_dir.hpp"

namespace {

using halvane_test::HttpReply;
using halvane_test::TestClient;
using halvane_test::TestServer;

// A loopback port nothing listens on: bound, read, closed.
unsigned short closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Served {
  halvane_test::TempDir tmp;
  std::shared_ptr<halvane::AppState> state = halvane_test::make_app_state(tmp);
};

using Setup = std::function<void(Served&)>;

// One stored target named "far" whose address nothing answers.
void far_target(Served& s) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port());
  s.tmp.write(s.tmp.root() / "far-url", url);
  ASSERT_TRUE(halvane::push::save_targets(s.state->data_dir,
                                          {halvane::push::Target{.id = "far",
                                                                 .name = "far",
                                                                 .url = url,
                                                                 .key = "B4NWTCF2GHZ6YEA7",
                                                                 .added_at = "",
                                                                 .last = std::nullopt}}));
}

std::string far_url(Served& s) {
  std::ifstream in(s.tmp.root() / "far-url");
  std::string url;
  std::getline(in, url);
  return url;
}

struct Row {
  const char* label;
  std::string method;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Setup setup;
  unsigned status;
  // The JSON error's text, or the start of a plain body; `far` stands for
  // the unanswering target's address.
  std::string text;
};

const std::vector<std::pair<std::string, std::string>> kJson = {
    {"Content-Type", "application/json"}};

std::string error_text(const HttpReply& r) {
  auto parsed = quarn_core::json::parse(r.body);
  if (!parsed || !parsed->is_object()) return r.body;
  const quarn_core::json::Value* error = parsed->as_object().find("error");
  return error != nullptr && error->is_string() ? error->as_string() : r.body;
}

TEST(RouteStatuses, EachFixedFailureAnswersItsStatusAndText) {
  const std::string unreachable = "连不上 far：对方没开机、服务没在跑，或地址 / 端口不对";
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
      {"no target by that name", "POST", "/api/push/out/apply", R"({"target":" x","token":"t"})",
       kJson, {}, 404, "下发目标里没有「 x」"},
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
      {"a tag renamed onto the reserved prefix", "PUT", "/api/tags/T1", R"({"name":"System_T1"})",
       kJson, {}, 400, "系统内置变量（System_*）为只读运行态变量，不允许修改"},
      // Protocol answers.
      {"an event stream asked of the MCP endpoint", "GET", "/mcp", "",
       {{"Accept", "text/event-stream"}}, {}, 405, ""},
      {"an MCP body that is not JSON", "POST", "/mcp", "{", kJson, {}, 400, ""},
      {"a console file that is not there", "GET", "/missing.js", "", {}, {}, 404, ""},
      {"a console path that climbs out", "GET", "/a/%2e%2e/b", "", {}, {}, 400, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Served served;
    if (row.setup) row.setup(served);
    TestServer server(halvane::routes::app_service(
        served.state, {.api = std::nullopt,
                       .mcp = std::nullopt,
                       .assets = &halvane_test::fixture_console_assets}));
    TestClient client(server.port());
    const HttpReply r = client.request(row.method, row.target, row.headers, row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    std::string want = row.text;
    if (row.setup) {
      const std::string url = far_url(served);
      for (std::size_t at = want.find("far："); at != std::string::npos;
           at = want.find("far：", at + url.size()))
        want.replace(at, 3, url);
    }
    if (!want.empty()) EXPECT_EQ(error_text(r), want);
  }
}

// The access column as a remote caller meets it, one row per kind of rule:
// refused before the body, after the body or query decodes, with the local
// test's own text, with the body never read; and a local caller of a
// local-manage route while the server runs as a Windows service.
TEST(RouteAccess, EachKindOfRuleRefusesAsItsRouteSays) {
  const std::vector<std::pair<std::string, std::string>> far = {{"Host", "192.168.1.20:8620"}};
  const std::vector<std::pair<std::string, std::string>> far_json = {
      {"Host", "192.168.1.20:8620"}, {"Content-Type", "application/json"}};
  const std::string manage_refusal =
      "当前正通过远程地址（192.168.1.20:8620）访问，为保护安全不能直接修改远程主机上的助手配置；"
      "请点击「复制指令」贴给本机 AI 助手，或在本机桌面版中填入该地址一键接入。";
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
  };
  for (const AccessRow& row : rows) {
    SCOPED_TRACE(row.label);
    halvane_test::TempDir tmp;
    auto state = halvane_test::make_app_state(tmp, {.run_mode = row.run_mode});
    TestServer server(halvane::routes::app_service(state));
    TestClient client(server.port());
    const HttpReply r = client.request(row.method, row.target, row.headers, row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (!row.text.empty()) {
      if (row.status == 403)
        EXPECT_EQ(error_text(r), row.text);
      else
        EXPECT_TRUE(r.body.starts_with(row.text)) << r.body;
    }
    EXPECT_EQ(r.closes(), row.closes);
  }
}

// Every route of the table that admits only some callers refuses one on
// another computer: 403 with its row's text, or, where the body or query is
// read first, the reader's answer to a malformed one. A refusal written back
// into a handler would not change this; a rule lost from the table would.
TEST(RouteAccess, EveryGuardedRouteRefusesACallerFromAfar) {
  using halvane::routes::Reach;
  halvane_test::TempDir tmp;
  auto state = halvane_test::make_app_state(tmp);
  TestServer server(halvane::routes::app_service(state));
  std::size_t guarded = 0;
  for (const halvane::routes::RouteRow& row : halvane::routes::route_table()) {
    if (row.access.reach == Reach::any) continue;
    ++guarded;
    std::string target = "/api";
    for (std::string_view rest = row.pattern; !rest.empty();) {
      const auto open = rest.find('{');
      target += rest.substr(0, open);
      if (open == std::string_view::npos) break;
      target += "x1";
      rest.remove_prefix(rest.find('}', open) + 1);
    }
    SCOPED_TRACE(std::string(halvane::http::method_text(row.method)) + " " + target);
    // Only the local-manage test has words of its own to fall back on.
    if (row.access.reach == Reach::local) EXPECT_FALSE(row.access.refusal.empty());
    const bool reads_first = row.access.read_first != nullptr;
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "10.0.0.9:8620"}};
    if (reads_first) headers.emplace_back("Content-Type", "application/json");
    // A query is read first only by the export, whose one field takes a flag.
    const bool by_query = reads_first && row.method == halvane::http::Method::get;
    TestClient client(server.port());
    const HttpReply r = client.request(halvane::http::method_text(row.method),
                                       by_query ? target + "?with_data=x" : target, headers,
                                       reads_first && !by_query ? "{" : "");
    if (reads_first) {
      EXPECT_EQ(r.status, 400u) << r.body;
      EXPECT_TRUE(r.body.starts_with("Failed to")) << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 403u) << r.body;
    if (!row.access.refusal.empty()) EXPECT_EQ(error_text(r), row.access.refusal);
  }
  EXPECT_GT(guarded, 0u);
}

// The rule lives in the table alone: no handler refuses a remote caller by
// hand ("if (!peer::is_local_request(...))" or an early return on the
// local-manage test). A handler may still read the test to shape a view.
TEST(RouteAccess, NoHandlerRefusesARemoteCallerByHand) {
  namespace fs = std::filesystem;
  const fs::path server_dir = fs::path(HALVANE_TESTS_DIR) / ".." / "src" / "server";
  const std::regex by_hand(
      R"(if\s*\(\s*!\s*peer::is_local_request\s*\()"
      R"(|if\s*\(\s*auto\s+\w+\s*=\s*peer::local_manage_check\s*\([^;]*\);\s*!\s*\w+\s*\))");
  ASSERT_TRUE(std::regex_search("if (!peer::is_local_request(request.headers()))", by_hand));
  ASSERT_TRUE(std::regex_search(
      "if (auto gate = peer::local_manage_check(state.run_mode, request.headers()); !gate)",
      by_hand));
  ASSERT_FALSE(std::regex_search("const bool local = peer::is_local_request(h);", by_hand));
  for (const auto& entry : fs::recursive_directory_iterator(server_dir)) {
    const fs::path& path = entry.path();
    if (!entry.is_regular_file() || path.extension() != ".cpp") continue;
    const std::string relative = fs::relative(path, server_dir).generic_string();
    const std::string top = relative.substr(0, relative.find('/'));
    if (!top.ends_with("_api") && top != "api" && top != "channels") continue;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    EXPECT_FALSE(std::regex_search(source, by_hand))
        << relative << " refuses a remote caller itself; give its route an access rule";
  }
}

}  // namespace
