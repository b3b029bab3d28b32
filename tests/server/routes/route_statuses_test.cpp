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

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/reader.hpp"
#include "server/push/settings.hpp"
#include "server/routes/app_router.hpp"
#include "server/support/fixture_assets.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"
#include "support/temp_dir.hpp"
#include "server/support/request_headers.hpp"

namespace {

using halvane_test::HttpReply;
using halvane_test::kJson;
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

}  // namespace
