// A plugin's page files and icon through the real router: which file each
// request gets, with what headers, and that nothing outside the page's folder
// or over the size caps is ever answered.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugins/host/plugin_host.hpp"
#include "server/plugins_api/ui_pages.hpp"
#include "server/routes/app_router.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::plugins_api::kMaxIconBytes;
using halvane::plugins_api::kMaxUiFileBytes;

// The arguments are pasted into the JSON without escaping, so they must not contain quotes or
// backslashes. The id has to match the folder the manifest is written to, as it does in each use
// here.
std::string manifest(const std::string& id, const std::string& entry, const std::string& icon) {
  return R"({"id":")" + id + R"(","name":"页面插件","description":"d","version":"1.2.0",)" +
         R"("tools":["read_x"],"run":{"command":"python3","args":["main.py"]},)" +
         R"("ui":{"entry":")" + entry + R"("},"icon":")" + icon + R"("})";
}

// A file of `size` zero bytes, sparse so that huge sizes cost nothing.
void sized_file(const fs::path& path, std::uintmax_t size) {
  fs::create_directories(path.parent_path());
  // resize_file needs an existing file, so an empty one is created first. An existing file is
  // truncated here, which lets the icon test replace logo.png.
  std::ofstream(path).close();
  fs::resize_file(path, size);
}

// "pg": entry web/index.html, files in and around web/; "sub": entry
// web/sub/index.html; "off": disabled.
struct Pages {
  halvane_test::TempDir tmp;
  // This is initialised from tmp, so tmp must stay declared above it. It is the same folder that
  // write() reaches through "data/plugins"; the links, the pipe and the sized files need the full
  // path.
  fs::path plugins = tmp.data_dir() / "plugins";
  std::shared_ptr<halvane::AppState> state;
  std::unique_ptr<halvane_test::TestServer> server;

  // The whole tree is laid down before the state is built, and the server starts only after "off"
  // has been disabled.
  Pages() {
    write("pg/plugin.json", manifest("pg", "web/index.html", "logo.SVG"));
    write("pg/web/index.html", "<p>entry</p>");
    // This name differs from index.html only in case, so the fixture needs a case-sensitive file
    // system. On any other, this write would replace the entry page.
    write("pg/web/INDEX.HTML", "<p>upper</p>");
    write("pg/web/app.js", "app()");
    write("pg/web/css/site.css", "body{}");
    write("pg/web/README", "read me");
    write("pg/web/data.MAP", "{}");
    write("pg/web/sub/app.js", "sub()");
    // It lies inside the plugin's folder but outside web/, so reaching it would show that requests
    // are confined to the plugin and not to its page folder.
    write("pg/secret.txt", "secret");
    write("pg/logo.SVG", "<svg/>");
    write("pg2/plugin.json", manifest("pg2", "web/sub/index.html", "logo.png"));
    // The two app.js files differ so that a reply shows which folder was the root. The entry is
    // web/sub/index.html, so ui/app.js must give "sub()" and not "top()".
    write("pg2/web/app.js", "top()");
    write("pg2/web/sub/app.js", "sub()");
    write("pg2/web/sub/index.html", "<p>sub entry</p>");
    write("pg2/logo.png", "PNG");
    write("off/plugin.json", manifest("off", "web/index.html", "logo.png"));
    write("off/web/index.html", "<p>off</p>");
    write("off/logo.png", "PNG off");
    // A folder beside web/ whose name starts like it.
    write("pg/web2/x.js", "outside");
    // Relative link targets are resolved from the link's own folder, pg/web, so this one reaches
    // pg/secret.txt.
    fs::create_symlink("../secret.txt", plugins / "pg/web/out.txt");
    // As plain text, pg/web2/x.js starts with pg/web, so a check that compared only string
    // prefixes would let this link through. The comparison has to respect whole path components.
    fs::create_symlink("../web2/x.js", plugins / "pg/web/prefix.js");
    // This link stays within web/ and is expected to be served, so links as such are not refused.
    fs::create_symlink("app.js", plugins / "pg/web/in.js");
    // Opening a pipe for reading would wait for a writer.
    EXPECT_EQ(::mkfifo((plugins / "pg/web/pipe").c_str(), 0600), 0);
    sized_file(plugins / "pg/web/cap.bin", kMaxUiFileBytes);
    // One byte past cap.bin: together they show that the cap is inclusive.
    sized_file(plugins / "pg/web/over.bin", kMaxUiFileBytes + 1);
    // This is 64 GiB. The shift is done in uintmax_t because 64 << 30 does not fit in a 32-bit
    // int.
    sized_file(plugins / "pg/web/huge.bin", std::uintmax_t{64} << 30);
    state = halvane_test::make_app_state(tmp);
    EXPECT_TRUE(state->plugins->records().store_enabled("off", false));
    server = std::make_unique<halvane_test::TestServer>(halvane::routes::app_service(state));
  }
  void write(const std::string& rel, const std::string& text) const {
    tmp.write(fs::path("data") / "plugins" / rel, text);
  }
  halvane_test::HttpReply get(const std::string& target) const {
    halvane_test::TestClient client(server->port());
    return client.request("GET", target);
  }
};

// The reply's headers without those the connection itself adds.
std::vector<std::pair<std::string, std::string>> own_headers(const halvane_test::HttpReply& r) {
  // A vector of pairs keeps the order and any repeated header, so the callers' comparisons cover
  // both.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : r.headers) {
    std::string lower = name;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "content-length" || lower == "connection" || lower == "keep-alive") continue;
    out.emplace_back(lower, value);
  }
  return out;
}

// Refused paths give an empty 404, so the reply does not tell an existing file outside the page
// from a missing one. The disabled plugin is the exception, with a short text.
TEST(PluginUiFiles, EachRequestGetsItsFileOrAnEmpty404) {
  struct Row {
    const char* target;
    unsigned status;
    std::string body;  // for a 200 the file's text
    std::string type = "text/html; charset=utf-8";
  };
  // The dot-dot rows come both plain and as %2e%2e, and %5C is an encoded backslash. pg/web/sub
  // exists but has no index.html, and asking for it gives 404, not a listing. The links in.js and
  // out.txt show the two outcomes of following a link.
  const Row rows[] = {
      {"/api/plugins/pg/ui", 200, "<p>entry</p>"},
      {"/api/plugins/pg/ui/", 200, "<p>entry</p>"},
      {"/api/plugins/pg/ui//", 200, "<p>entry</p>"},
      {"/api/plugins/pg/ui/app.js", 200, "app()", "text/javascript; charset=utf-8"},
      {"/api/plugins/pg/ui/css/site.css", 200, "body{}", "text/css; charset=utf-8"},
      {"/api/plugins/pg/ui/INDEX.HTML", 200, "<p>upper</p>"},
      {"/api/plugins/pg/ui/README", 200, "read me", "application/octet-stream"},
      {"/api/plugins/pg/ui/data.MAP", 200, "{}", "application/json; charset=utf-8"},
      {"/api/plugins/pg/ui/in.js", 200, "app()", "text/javascript; charset=utf-8"},
      {"/api/plugins/pg2/ui/", 200, "<p>sub entry</p>"},
      {"/api/plugins/pg2/ui/app.js", 200, "sub()", "text/javascript; charset=utf-8"},
      {"/api/plugins/pg/ui/../plugin.json", 404, ""},
      {"/api/plugins/pg/ui/%2e%2e/plugin.json", 404, ""},
      {"/api/plugins/pg/ui/%2e%2e/secret.txt", 404, ""},
      {"/api/plugins/pg/ui/a/../../secret.txt", 404, ""},
      {"/api/plugins/pg/ui/~x", 404, ""},
      {"/api/plugins/pg/ui/%5Cx", 404, ""},
      {"/api/plugins/pg/ui/c:/x", 404, ""},
      {"/api/plugins/pg/ui/out.txt", 404, ""},
      {"/api/plugins/pg/ui/prefix.js", 404, ""},
      {"/api/plugins/pg/ui/sub", 404, ""},
      {"/api/plugins/pg/ui/sub/", 404, ""},
      {"/api/plugins/pg/ui/missing.js", 404, ""},
      {"/api/plugins/pg/ui/over.bin", 404, ""},
      {"/api/plugins/pg/ui/huge.bin", 404, ""},
      {"/api/plugins/pg/ui/pipe", 404, ""},
      {"/api/plugins/nobody/ui/", 404, ""},
      {"/api/plugins/off/ui/", 404, "插件已停用", "text/plain; charset=utf-8"},
  };
  // One fixture serves all the rows, since the requests only read.
  Pages pages;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const auto reply = pages.get(row.target);
    EXPECT_EQ(reply.status, row.status) << reply.body;
    EXPECT_EQ(reply.body, row.body);
    // An empty 404 has its status and body checked but not its content type, so the default in
    // `type` is harmless for those rows.
    if (row.status == 200 || !row.body.empty()) {
      EXPECT_EQ(reply.header("content-type"), row.type);
    }
  }
}

TEST(PluginUiFiles, AFileAtTheCapIsServedWithThePageHeadersInOrder) {
  Pages pages;
  const auto reply = pages.get("/api/plugins/pg/ui/cap.bin");
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body.size(), kMaxUiFileBytes);
  // The sandbox list leaves out allow-same-origin, so the browser gives the page an opaque origin,
  // and connect-src 'none' bars fetch and similar requests. Loosening either changes what a plugin
  // page can reach.
  const std::string policy =
      "sandbox allow-scripts allow-forms allow-modals allow-downloads allow-popups; "
      "default-src 'none'; script-src 'self' 'unsafe-inline' 'unsafe-eval' blob:; "
      "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
      "media-src 'self' data: blob:; worker-src blob:; connect-src 'none'; frame-src 'none'; "
      "form-action 'none'; base-uri 'none'; frame-ancestors 'self'";
  // This checks the expected string itself, not the reply. A space lost where two literals join
  // would show up here first.
  EXPECT_EQ(policy.size(), 382u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"content-type", "application/octet-stream"}, {"content-security-policy", policy},
      {"x-content-type-options", "nosniff"},        {"cache-control", "no-cache"},
      {"referrer-policy", "no-referrer"},
  };
  // Comparing whole vectors makes an extra header or a changed order fail, not only a missing or
  // wrong value.
  EXPECT_EQ(own_headers(reply), want);
}

TEST(PluginIcon, ServedWithTwoHeadersWhateverThePluginsState) {
  struct Row {
    const char* what;
    const char* id;
    std::string icon;     // written as the manifest's icon; empty keeps the fixture's
    std::uintmax_t size;  // 0: the fixture's file
    unsigned status;
    std::string type;
  };
  // The disabled plugin's icon still gives 200, whereas its page gives 404. The two cap rows
  // differ by a single byte, and kMaxIconBytes itself is accepted.
  const Row rows[] = {
      {"upper-case svg", "pg", "", 0, 200, "image/svg+xml"},
      {"png", "pg2", "", 0, 200, "image/png"},
      {"a disabled plugin's", "off", "", 0, 200, "image/png"},
      {"at the cap", "pg2", "", kMaxIconBytes, 200, "image/png"},
      {"over the cap", "pg2", "", kMaxIconBytes + 1, 404, ""},
      {"no such plugin", "nobody", "", 0, 404, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets its own tree because the sized rows overwrite logo.png.
    Pages pages;
    // The file always written is logo.png, so a row with a size must use a plugin whose manifest
    // names that icon, as pg2 does.
    if (row.size != 0) sized_file(pages.plugins / row.id / "logo.png", row.size);
    const auto reply = pages.get(std::string("/api/plugins/") + row.id + "/icon");
    EXPECT_EQ(reply.status, row.status) << reply.body;
    if (row.status != 200) {
      EXPECT_EQ(reply.body, "");
      // A refused icon has no type or policy to compare, so the remaining checks apply to a 200
      // only.
      continue;
    }
    if (row.size != 0) {
      EXPECT_EQ(reply.body.size(), row.size);
    }
    const std::vector<std::pair<std::string, std::string>> want = {
        {"content-type", row.type},
        {"content-security-policy", "default-src 'none'; style-src 'unsafe-inline'"},
    };
    EXPECT_EQ(own_headers(reply), want);
  }
}

TEST(PluginIcon, AnIconPathLeavingThePluginIsRefused) {
  Pages pages;
  pages.write("esc/plugin.json", manifest("esc", "web/index.html", "../pg/logo.png"));
  // The fixture built its state before this plugin was written, so a second state and server are
  // made over the same folder. The request below goes to that second server.
  auto state = halvane_test::make_app_state(pages.tmp);
  halvane_test::TestServer server(halvane::routes::app_service(state));
  halvane_test::TestClient client(server.port());
  const auto reply = client.request("GET", "/api/plugins/esc/icon");
  EXPECT_EQ(reply.status, 404u);
  EXPECT_EQ(reply.body, "");
}

// Links are followed only to what stays inside the plugin's folder: a page
// folder or an icon that is a link to elsewhere serves nothing.
TEST(PluginUiFiles, LinksLeadingOutOfThePluginServeNothing) {
  Pages pages;
  // The files really exist, under the temporary root but outside the data folder, so a 404 for
  // them cannot come from a dangling link.
  pages.tmp.write("outside/web/index.html", "<p>outside</p>");
  pages.tmp.write("outside/icon.svg", "<svg>outside</svg>");
  const fs::path outside = pages.tmp.root() / "outside";
  pages.write("lnk/plugin.json", manifest("lnk", "web/index.html", "icon.svg"));
  // Writing lnk/plugin.json first created the lnk folder, which must exist before a link can be
  // placed in it. Here the page folder itself is the link, not a file within it.
  fs::create_symlink(outside / "web", pages.plugins / "lnk/web");
  fs::create_symlink(outside / "icon.svg", pages.plugins / "lnk/icon.svg");
  // The same shapes pointing inside the plugin are served.
  pages.write("inl/plugin.json", manifest("inl", "web/index.html", "icon.svg"));
  // The manifest's entry is web/index.html, and web will be a link to real, so the entry resolves
  // to this file, still inside the plugin.
  pages.write("inl/real/index.html", "<p>inside</p>");
  pages.write("inl/art/logo.svg", "<svg>inside</svg>");
  fs::create_symlink("real", pages.plugins / "inl/web");
  fs::create_symlink("art/logo.svg", pages.plugins / "inl/icon.svg");
  // The state is built after both plugins and their links are in place; the fixture's own state
  // was made before they existed.
  auto state = halvane_test::make_app_state(pages.tmp);
  halvane_test::TestServer server(halvane::routes::app_service(state));
  struct Row {
    const char* target;
    unsigned status;
    const char* body;
  };
  const Row rows[] = {
      {"/api/plugins/lnk/ui/", 404, ""},
      {"/api/plugins/lnk/ui/index.html", 404, ""},
      {"/api/plugins/lnk/icon", 404, ""},
      {"/api/plugins/inl/ui/", 200, "<p>inside</p>"},
      {"/api/plugins/inl/icon", 200, "<svg>inside</svg>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    halvane_test::TestClient client(server.port());
    const auto reply = client.request("GET", row.target);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
  }
}

// The extension is whatever follows the last dot, so x.tar.wasm is wasm. With no dot the whole
// name is looked up, which is why "js" counts as a script. "dir.css/file" leaves "css/file", which
// matches nothing and falls back to application/octet-stream, as does the empty extension of
// "trailing.".
TEST(PluginUiMime, TheTableByTheLastExtensionInAnyCase) {
  struct Row {
    const char* path;
    const char* type;
  };
  const Row rows[] = {
      {"a.htm", "text/html; charset=utf-8"},
      {"m.MJS", "text/javascript; charset=utf-8"},
      {"f.woff2", "font/woff2"},
      {"f.woff", "font/woff"},
      {"x.tar.wasm", "application/wasm"},
      {"notes.Md", "text/plain; charset=utf-8"},
      {"p.JPEG", "image/jpeg"},
      {"i.ico", "image/x-icon"},
      {"trailing.", "application/octet-stream"},
      {"js", "text/javascript; charset=utf-8"},
      {"dir.css/file", "application/octet-stream"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(halvane::plugins_api::mime_for(row.path), row.type) << row.path;
}

}  // namespace
