// POST /api/clients/install and /uninstall through the in-process HTTP
// server with a temporary client home.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/peer/local_request.hpp"
#include "server/routes/app_router.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sets or unsets a variable for the life of the guard.
class EnvSet {
 public:
  // getenv returns a pointer into the environment, which the setenv or unsetenv below may
  // invalidate, so the old value is copied first. old_ stays empty when the variable was not set,
  // and the destructor then unsets it instead of leaving an empty value behind.
  EnvSet(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvSet() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // A copy would restore the variable a second time, possibly after another guard had changed it.
  EnvSet(const EnvSet&) = delete;
  EnvSet& operator=(const EnvSet&) = delete;

 private:
  // The pointer is kept, not the text, so the name must outlive the guard; the callers here pass
  // string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A file that cannot be opened gives an empty string, because the stream iterator is at its end
// from the start.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every file below `root` with its bytes.
std::map<std::string, std::string> files_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  // With the error code a missing root gives an empty map instead of an exception, and an error
  // while stepping ends the walk.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = fs::relative(it->path(), root).string();
    // Directories get a marker entry, so a snapshot comparison also notices a folder that was
    // created and left empty.
    out[rel] = it->is_regular_file() ? read_bytes(it->path()) : "<dir>";
  }
  return out;
}

// Member order matters. The variable is set before the state and the server are built, and on the
// way out the server goes first, then the state, then the variable is restored, with the temporary
// directory last.
struct InstallDesk {
  halvane_test::TempDir tmp;
  fs::path home = tmp.root() / "client";
  EnvSet client_home{"QUARN_CLIENT_HOME", home.string()};
  std::shared_ptr<halvane::AppState> state = halvane_test::make_app_state(tmp);
  halvane_test::TestServer server{halvane::routes::app_service(state)};

  InstallDesk() {
    fs::create_directories(home / ".qwen");
    // The unrelated theme key lets the tests see that connecting and disconnecting keep what the
    // user already had in the file.
    tmp.write(home / ".claude.json", R"({"theme": "dark"})");
  }
  [[nodiscard]] std::string own_url() const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp";
  }
  halvane_test::HttpReply post(const std::string& target, const std::string& body,
                               const std::string& host = {}) const {
    // A new client per call means that calls from several threads share no connection. With an
    // empty host no Host header is added to the list here.
    halvane_test::TestClient client(server.port());
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    if (!host.empty()) headers.emplace_back("Host", host);
    return client.request("POST", target, headers, body);
  }
};

TEST(ClientInstallRoute, ConnectsAndDisconnectsWithTheUrlAsReached) {
  struct Row {
    const char* what;
    std::string body;
    std::string written;  // the URL expected in the file; empty: this server's
  };
  const Row rows[] = {
      {"no mcp_url, the id trimmed and lower-cased", R"({"client":" Claude "})", ""},
      {"null mcp_url", R"({"client":"claude","mcp_url":null})", ""},
      {"blank mcp_url", R"({"client":"claude","mcp_url":"  "})", ""},
      {"given mcp_url, made complete", R"({"client":"claude","mcp_url":" http://10.0.0.5:8620 "})",
       "http://10.0.0.5:8620/mcp"},
  };
  // A fresh desk per row starts from the untouched .claude.json, so no row depends on the one
  // before.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    InstallDesk desk;
    const std::string url = row.written.empty() ? desk.own_url() : row.written;
    const auto on = desk.post("/api/clients/install", row.body);
    ASSERT_EQ(on.status, 200u) << on.body;
    // The reply is compared as text, which also fixes the order of its keys. The text stops at the
    // opening quote of backup_path, so the backup's name is left open.
    const std::string head = R"({"ok":true,"client":"claude","client_name":"Claude Code","action":"installed","mcp_url":")" +
                             url + R"(","config_path":")" + (desk.home / ".claude.json").string() +
                             R"(","backup_path":")";
    EXPECT_EQ(on.body.substr(0, head.size()), head);
    const auto body = json::parse(on.body);
    EXPECT_EQ(body["skills_touched"], 6);
    // Comparing parsed JSON leaves the layout of the written file free but still demands that the
    // theme survived.
    EXPECT_EQ(json::parse(desk.tmp.read(desk.home / ".claude.json")),
              json::parse(R"({"theme":"dark","mcpServers":{"halvane":{"type":"http","url":")" + url +
                          R"("}}})"));
    // Index 2 is claude's place in the client list, counted from zero: workbuddy, codex, claude.
    EXPECT_EQ(body["clients"][2]["mcp_installed"], true);

    const auto off = desk.post("/api/clients/uninstall", row.body);
    ASSERT_EQ(off.status, 200u) << off.body;
    EXPECT_EQ(json::parse(off.body)["action"], "removed");
    // Disconnecting takes out the one entry and leaves an empty mcpServers object, not the file as
    // it was before the install.
    EXPECT_EQ(json::parse(desk.tmp.read(desk.home / ".claude.json")),
              json::parse(R"({"theme":"dark","mcpServers":{}})"));
  }
}

TEST(ClientInstallRoute, RefusalsWriteNothing) {
  const std::string remote = halvane::peer::remote_refusal("192.168.1.20:8620");
  struct Row {
    const char* what;
    std::string body;
    std::string host;
    unsigned status;
    std::string error;  // the JSON error text; empty: a plain-text rejection
    bool install_only = false;  // a disconnect takes any URL text
  };
  // The expected statuses also pin the order of the checks: an empty object sent with a LAN host
  // gets 422 for the missing client, not the 403 that the last row gets with a client named.
  const Row rows[] = {
      {"not JSON", "{client", "", 400, ""},
      {"no client", R"({"mcp_url":"http://h/mcp"})", "", 422, ""},
      {"client of the wrong type", R"({"client":3})", "", 422, ""},
      {"no client comes before the local gate", "{}", "192.168.1.20:8620", 422, ""},
      {"unknown client", R"({"client":"x"})", "", 400,
       "不支持的 AI 助手「x」，可选：workbuddy, codex, claude, codebuddy, commandcode, qoder, trae, "
       "kimi, qwen, antigravity, opencode"},
      {"bad URL, no cause appended", R"({"client":"claude","mcp_url":"ftp://h"})", "", 400,
       "MCP 地址必须以 http:// 或 https:// 开头", true},
      {"a LAN address over loopback", R"({"client":"claude"})", "192.168.1.20:8620", 403, remote},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    InstallDesk desk;
    const auto before = files_of(desk.home);
    // Both routes run on one desk, so the single comparison after the loop covers them together.
    for (const std::string route : {"/api/clients/install", "/api/clients/uninstall"}) {
      SCOPED_TRACE(route);
      if (row.install_only && route.ends_with("/uninstall")) continue;
      const auto reply = desk.post(route, row.body, row.host);
      ASSERT_EQ(reply.status, row.status) << reply.body;
      // Rejections without an error text must not parse as JSON at all.
      if (row.error.empty())
        EXPECT_FALSE(json::accept(reply.body)) << reply.body;
      else
        EXPECT_EQ(json::parse(reply.body), json({{"error", row.error}}));
    }
    // The snapshot holds names and bytes, so a stray backup fails this as surely as a changed
    // setting.
    EXPECT_EQ(files_of(desk.home), before);
  }
}

TEST(ClientInstallRoute, AForeignNameIsAnsweredBeforeTheRoute) {
  InstallDesk desk;
  const auto before = files_of(desk.home);
  const auto reply = desk.post("/api/clients/install", R"({"client":"claude"})", "evil.example");
  EXPECT_EQ(reply.status, 403u) << reply.body;
  EXPECT_EQ(files_of(desk.home), before);
}

TEST(ClientInstallRoute, HomeIsLookedUpAfterTheLocalGate) {
  InstallDesk desk;
  // These guards are built after the desk, so they hide the client home it set while its server is
  // already running. They are destroyed before the desk, which puts the variables back in reverse
  // order.
  EnvSet no_client_home{"QUARN_CLIENT_HOME", std::nullopt};
  EnvSet no_home{"HOME", std::nullopt};
  EnvSet no_profile{"USERPROFILE", std::nullopt};
  // No home can be found at this point, so a 403 instead of the 500 below shows that the gate
  // answers first.
  const auto remote = desk.post("/api/clients/install", R"({"client":"claude"})", "192.168.1.20:8620");
  EXPECT_EQ(remote.status, 403u) << remote.body;
  const auto local = desk.post("/api/clients/install", R"({"client":"claude"})");
  EXPECT_EQ(local.status, 500u) << local.body;
  EXPECT_EQ(json::parse(local.body),
            json({{"error", "无法定位当前用户主目录（未设置 HOME / USERPROFILE）"}}));
}

TEST(ClientInstallRoute, ConcurrentInstallsBothLand) {
  InstallDesk desk;
  // std::launch::async gives each request its own thread; a deferred call would run inside get(),
  // one after the other.
  auto claude = std::async(std::launch::async,
                           [&] { return desk.post("/api/clients/install", R"({"client":"claude"})"); });
  auto qwen = std::async(std::launch::async,
                         [&] { return desk.post("/api/clients/install", R"({"client":"qwen"})"); });
  const auto a = claude.get();
  const auto b = qwen.get();
  ASSERT_EQ(a.status, 200u) << a.body;
  ASSERT_EQ(b.status, 200u) << b.body;
  // Whichever ran second saw the first one's change.
  const auto first_sees = [](const halvane_test::HttpReply& r, int index) {
    return json::parse(r.body)["clients"][index]["mcp_installed"].get<bool>();
  };
  // Index 8 is qwen and index 2 is claude, so each reply is asked about the other request's
  // client. Either request may run second, hence the "or"; if neither had seen the other, both
  // would be false.
  EXPECT_TRUE(first_sees(a, 8) || first_sees(b, 2));
  EXPECT_NE(desk.tmp.read(desk.home / ".claude.json").find("halvane"), std::string::npos);
  EXPECT_NE(desk.tmp.read(desk.home / ".qwen/settings.json").find("halvane"), std::string::npos);
}

}  // namespace
