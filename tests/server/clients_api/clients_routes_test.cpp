// GET /api/clients and POST /api/clients/launch through the in-process HTTP
// server, with a temporary client home, desktop entries of the test's own
// and fake clipboard, URL and application openers first on PATH.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "server/assistants/catalog.hpp"
#include "server/peer/local_request.hpp"
#include "server/routes/app_router.hpp"
#include "server/support/fake_opener.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane_test::EnvGuard;
using nlohmann::json;

// The server with its own home, applications and tools. Each tool writes
// its arguments and then its input to `<tool>.rec`.
struct Desk {
  halvane_test::TempDir tmp;
  fs::path home = tmp.root() / "client";
  fs::path bin = tmp.root() / "bin";
  fs::path share = tmp.root() / "share";
  // Members are built in the order declared, so these variables are in place before the state and
  // the server are made. They are destroyed in reverse, so the server goes before the variables
  // and the temporary folder do.
  EnvGuard client_home{"QUARN_CLIENT_HOME", home.string()};
  // PATH holds this one folder only, so a tool of the machine running the test cannot be found by
  // name and open a real window.
  EnvGuard path{"PATH", bin.string()};
  EnvGuard data_dirs{"XDG_DATA_DIRS", share.string()};
  EnvGuard wayland{"WAYLAND_DISPLAY", "wayland-test"};
  std::shared_ptr<halvane::AppState> state = halvane_test::make_app_state(tmp);
  halvane_test::TestServer server{halvane::routes::app_service(state)};

  // xdg-open fails by default; a test that needs it to succeed writes the script again with status
  // 0.
  Desk() {
    fs::create_directories(home);
    tool("wl-copy", 0);
    tool("gio", 0);
    tool("xdg-open", 1);
  }
  void tool(const std::string& name, int status) const {
    const std::string rec = (tmp.root() / (name + ".rec")).string();
    const auto script =
        tmp.write(bin / name, "#!/bin/sh\necho \"$*\" > '" + rec + "'\n/bin/cat >> '" + rec +
                                  "'\nexit " + std::to_string(status) + "\n");
    // The kernel runs a script only if it is marked executable.
    fs::permissions(script, fs::perms::owner_all);
  }
  // Makes an application known through a desktop entry below XDG_DATA_DIRS. Its command is the
  // harmless "true".
  void app(const std::string& name) const {
    tmp.write(share / "applications" / (name + ".desktop"),
              "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true\n");
  }
  [[nodiscard]] std::string record(const std::string& name) const {
    const auto rec = tmp.root() / (name + ".rec");
    return fs::exists(rec) ? tmp.read(rec) : "<none>";
  }
  // A given host replaces the Host header, which lets a request over the local connection pose as
  // one from a viewer elsewhere.
  halvane_test::HttpReply send(const std::string& method, const std::string& target,
                               const std::string& body = {},
                               const std::string& host = {}) const {
    halvane_test::TestClient client(server.port());
    std::vector<std::pair<std::string, std::string>> headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    if (!host.empty()) headers.emplace_back("Host", host);
    return client.request(method, target, headers, body);
  }
};

TEST(ClientsOverview, ListsForTheEffectiveUrl) {
  struct Row {
    const char* what;
    std::string query;
    unsigned status;
    std::string effective;  // "server": this server's URL; for a 400 the error text
  };
  const Row rows[] = {
      {"absent", "", 200, "server"},
      {"blank", "?mcp_url=%20%20", 200, "server"},
      {"given, made complete", "?mcp_url=%20http://10.0.0.5:8620/%20", 200,
       "http://10.0.0.5:8620/mcp"},
      {"other scheme", "?mcp_url=ftp%3A%2F%2Fx", 400, "MCP 地址必须以 http:// 或 https:// 开头"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new Desk for each row gives it its own home folder, server and port.
    Desk desk;
    desk.tmp.write(desk.home / ".claude.json", R"({"mcpServers":{"halvane":{"type":"http","url":"http://10.0.0.5:8620/mcp"}}})");
    const auto reply = desk.send("GET", "/api/clients" + row.query);
    ASSERT_EQ(reply.status, row.status) << reply.body;
    const auto body = json::parse(reply.body);
    if (row.status != 200) {
      EXPECT_EQ(body, json({{"error", row.effective}}));
      continue;
    }
    const std::string server = "http://127.0.0.1:" + std::to_string(desk.server.port()) + "/mcp";
    // Checked on the raw text, because nlohmann::json sorts object keys and would hide their order
    // in the reply.
    EXPECT_EQ(reply.body.find("{\"local_manageable\":true,\"local_reason\":null,"), 0u);
    EXPECT_EQ(body["server_mcp_url"], server);
    EXPECT_EQ(body["effective_mcp_url"], row.effective == "server" ? server : row.effective);
    EXPECT_EQ(body["platform"], "linux-x86_64");
    EXPECT_EQ(body["skills"],
              json::parse(R"([{"name":"halvane-modeling","title":"画面建模、自动绑点与截图自查手册"},
                             {"name":"halvane-governance","title":"点表、报警、历史与 OEE 运维治理手册"}])"));
    // The list has an entry for each known client, installed or not.
    ASSERT_EQ(body["clients"].size(), halvane::assistants::CLIENT_IDS.size());
    const auto& claude = body["clients"][2];
    EXPECT_EQ(claude["id"], "claude");
    EXPECT_EQ(claude["mcp_installed"], true);
    EXPECT_EQ(claude["mcp_points_here"], row.effective != "server");
    EXPECT_EQ(claude["config_path"], (desk.home / ".claude.json").string());
  }
}

// The host alone marks the viewer as remote. The reply is still 200, but nothing about this
// machine may show in it.
TEST(ClientsOverview, AViewerFromElsewhereGetsTheManualList) {
  Desk desk;
  // This entry would make claude count as installed for a local viewer, so the false expected
  // below shows that the local state is held back.
  desk.tmp.write(desk.home / ".claude.json", R"({"mcpServers":{"halvane":{"type":"http","url":"x"}}})");
  const auto reply = desk.send("GET", "/api/clients", {}, "192.168.1.20:8620");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto body = json::parse(reply.body);
  EXPECT_EQ(body["local_manageable"], false);
  EXPECT_EQ(body["local_reason"], halvane::peer::remote_refusal("192.168.1.20:8620"));
  EXPECT_EQ(body["server_mcp_url"], "http://192.168.1.20:8620/mcp");
  for (const auto& c : body["clients"]) {
    EXPECT_EQ(c["config_path"], "") << c["id"];
    EXPECT_EQ(c["mcp_installed"], false) << c["id"];
    EXPECT_NE(c["copy_prompt"].get<std::string>().find("接口地址：http://192.168.1.20:8620/mcp"),
              std::string::npos);
  }
}

// A launch may write the clipboard, then try a link, then an installed application, and ends with
// "manual" if none of these opened the client. A client that could not be opened is still a 200
// with launched false.
TEST(ClientLaunch, CopiesAndOpensAsAsked) {
  struct Row {
    const char* what;
    std::string body;
    std::vector<std::string> apps;  // desktop entries present
    int xdg_open_status;
    unsigned status;
    std::string reply;
    std::string clipboard;  // what wl-copy recorded
    std::string opened;     // what gio recorded
  };
  // The first two rows differ in the exit status of xdg-open: with 0 the link is the method and
  // gio never runs; with 1 the desktop entry is launched through gio. An unknown id is refused
  // only after the copy, so the clipboard is filled despite the 400. With copy_only the id is not
  // looked up, and " Nope " comes back untrimmed.
  const Row rows[] = {
      {"empty body: WorkBuddy by its link, no clipboard", "{}", {}, 0, 200,
       R"({"ok":true,"client":"workbuddy","client_name":"WorkBuddy","launched":true,"clipboard_copied":false,"method":"url:workbuddy://home","message":"已唤起 WorkBuddy，在输入框按 Ctrl+V 粘贴发送即可。"})",
       "<none>", "<none>"},
      {"WorkBuddy link fails, its application opens", R"({"client":"workbuddy"})", {"WorkBuddy"},
       1, 200,
       R"({"ok":true,"client":"workbuddy","client_name":"WorkBuddy","launched":true,"clipboard_copied":false,"method":"app:WorkBuddy","message":"已唤起 WorkBuddy，按 Ctrl+V 粘贴发送即可。"})",
       "<none>", "launch SHARE/WorkBuddy.desktop\n"},
      {"id trimmed and lower-cased, no desktop app", R"({"client":" Codex ","prompt":"接入","copy_to_clipboard":true})",
       {}, 1, 200,
       R"({"ok":true,"client":"codex","client_name":"Codex","launched":false,"clipboard_copied":true,"method":"manual","message":"请切换到你的 Codex 对话框按 Ctrl+V 粘贴发送。"})",
       "\n接入", "<none>"},
      {"unknown client refused after the copy", R"({"client":"Nope","prompt":"接入","copy_to_clipboard":true})",
       {}, 1, 400, R"({"error":"不支持的客户端：nope"})", "\n接入", "<none>"},
      {"copy only echoes any client", R"({"client":" Nope ","prompt":"p","copy_only":true})", {}, 1,
       200,
       R"({"ok":true,"client":" Nope ","client_name":"","launched":false,"clipboard_copied":true,"method":"clipboard","message":"已写入系统剪贴板"})",
       "\np", "<none>"},
      {"copy only with an empty prompt", R"({"prompt":"","copy_only":true})", {}, 1, 200,
       R"({"ok":true,"client":"","client_name":"","launched":false,"clipboard_copied":false,"method":"clipboard","message":"系统剪贴板写入未成功"})",
       "<none>", "<none>"},
      {"Trae by its plain edition", R"({"client":"trae"})", {"Trae"}, 1, 200,
       R"({"ok":true,"client":"trae","client_name":"Trae CN","launched":true,"clipboard_copied":false,"method":"app:Trae","message":"已唤起 Trae CN，按 Ctrl+V 粘贴发送即可。"})",
       "<none>", "launch SHARE/Trae.desktop\n"},
      {"kimi is never opened", R"({"client":"kimi"})", {"Kimi Code"}, 0, 200,
       R"({"ok":true,"client":"kimi","client_name":"Kimi Code","launched":false,"clipboard_copied":false,"method":"manual","message":"请切换到你的 Kimi Code 对话框按 Ctrl+V 粘贴发送。"})",
       "<none>", "<none>"},
      {"duplicate key", R"({"client":"kimi","client":"codex"})", {}, 1, 422, "", "<none>", "<none>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Desk desk;
    // Writes over the script from the constructor, so this row's exit status applies.
    desk.tool("xdg-open", row.xdg_open_status);
    for (const auto& app : row.apps) desk.app(app);
    const auto reply = desk.send("POST", "/api/clients/launch", row.body);
    EXPECT_EQ(reply.status, row.status) << reply.body;
    // An empty expectation leaves the exact body unchecked; the 422 row is tested by its text on
    // the next line instead.
    if (!row.reply.empty()) EXPECT_EQ(reply.body, row.reply);
    if (row.status == 422) EXPECT_NE(reply.body.find("duplicate field"), std::string::npos) << reply.body;
    EXPECT_EQ(desk.record("wl-copy"), row.clipboard);
    std::string opened = desk.record("gio");
    const std::string share = (desk.share / "applications").string();
    // The temporary path differs from run to run, so it is cut down to a fixed word: "launch
    // <tmp>/share/applications/Trae.desktop" becomes "launch SHARE/Trae.desktop".
    if (const auto at = opened.find(share); at != std::string::npos)
      opened.replace(at, share.size(), "SHARE");
    EXPECT_EQ(opened, row.opened);
  }
}

// The body asks for a plain copy, which a local viewer would get. The untouched clipboard shows
// that the host is checked before the request is acted on.
TEST(ClientLaunch, AViewerFromElsewhereIsRefusedBeforeAnything) {
  Desk desk;
  const auto reply = desk.send("POST", "/api/clients/launch",
                               R"({"prompt":"p","copy_only":true})", "192.168.1.20:8620");
  EXPECT_EQ(reply.status, 403u);
  EXPECT_EQ(json::parse(reply.body),
            json({{"error", halvane::peer::remote_refusal("192.168.1.20:8620")}}));
  EXPECT_EQ(desk.record("wl-copy"), "<none>");
}

}  // namespace
