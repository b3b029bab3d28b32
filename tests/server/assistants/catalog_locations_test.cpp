// The assistant catalogue and where each assistant's files are sought, with
// the environment given as a table and files in a temporary client home.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "server/assistants/catalog.hpp"
#include "server/assistants/locations.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::assistants::Environment;
namespace ca = halvane::assistants;

// The whole list is compared, so adding, removing or moving an assistant has to be matched here.
TEST(ClientCatalog, ListsTheAssistantsInTheirFixedOrderWithTheirTexts) {
  const std::vector<std::string_view> ids(ca::CLIENT_IDS.begin(), ca::CLIENT_IDS.end());
  const std::vector<std::string_view> expected = {"workbuddy", "codex", "claude", "codebuddy",
                                                  "commandcode", "qoder", "trae", "kimi",
                                                  "qwen", "antigravity", "opencode"};
  EXPECT_EQ(ids, expected);

  // Collected in catalogue order, so the comparison below checks both which assistants are primary
  // and their order.
  std::vector<std::string_view> primary;
  for (const auto id : ca::CLIENT_IDS) {
    const auto meta = ca::client_catalog(id);
    // Ends the test when an id has no entry, since meta is dereferenced next.
    ASSERT_TRUE(meta) << id;
    EXPECT_FALSE(meta->name.empty()) << id;
    EXPECT_EQ(meta->recommended, id == "workbuddy") << id;
    if (meta->primary) primary.push_back(id);
  }
  EXPECT_EQ(primary, (std::vector<std::string_view>{"workbuddy", "codex", "claude"}));

  const auto workbuddy = ca::client_catalog("workbuddy");
  EXPECT_EQ(workbuddy->name, "WorkBuddy");
  EXPECT_EQ(workbuddy->role_tag, "实施主推");
  EXPECT_EQ(workbuddy->desc,
            "实施主推桌面端：点「一键加入」→ 重启 WorkBuddy → 在「MCP 服务管理」找到 halvane "
            "点一次「信任」即可使用");
  const auto trae = ca::client_catalog("trae");
  EXPECT_EQ(trae->name, "Trae CN");
  EXPECT_EQ(trae->role_tag, "");
  EXPECT_EQ(trae->desc,
            "桌面 IDE 助手：点击「一键加入」自动配齐 QUARN 工具与实施手册 → 退出并重开 Trae CN 即可使用");
  EXPECT_EQ(ca::client_catalog("claude")->name, "Claude Code");
  EXPECT_EQ(ca::client_catalog("antigravity")->desc,
            "智能体助手：点击「一键加入」自动配齐 QUARN 工具与实施手册 → 新开会话即可使用");

  // Ids are matched exactly: neither case nor surrounding blanks are evened out, and an unknown or
  // empty id yields no entry.
  for (const char* other : {"Codex", " codex", "codex ", "", "cursor"})
    EXPECT_FALSE(ca::client_catalog(other)) << '"' << other << '"';
}

// The order is QUARN_CLIENT_HOME, then HOME, then USERPROFILE. A value that is blank after
// trimming, or that is not valid UTF-8 such as "/h\xff", is passed over as if it were not set; if
// none is left, the result is an error.
TEST(ClientHome, TakesTheFirstUsableVariableTrimmed) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<fs::path> home;  // none: the error
  };
  const Row rows[] = {
      {"the override first", {{"QUARN_CLIENT_HOME", "/o"}, {"HOME", "/h"}}, fs::path("/o")},
      {"an override of blanks falls through", {{"QUARN_CLIENT_HOME", " \t "}, {"HOME", "/h"}},
       fs::path("/h")},
      {"HOME trimmed", {{"HOME", "  /h/u \n"}}, fs::path("/h/u")},
      {"HOME of blanks, USERPROFILE used", {{"HOME", "  "}, {"USERPROFILE", "/p"}}, fs::path("/p")},
      {"invalid text passed over", {{"HOME", "/h\xff"}, {"USERPROFILE", "/p"}}, fs::path("/p")},
      {"HOME of blanks and nothing else", {{"HOME", "  "}}, std::nullopt},
      {"nothing set", {}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto home = ca::client_home(Environment::of(row.env));
    if (row.home) {
      ASSERT_TRUE(home) << home.error().message();
      EXPECT_EQ(*home, *row.home);
    } else {
      ASSERT_FALSE(home);
      EXPECT_EQ(home.error().message(), "无法定位当前用户主目录（未设置 HOME / USERPROFILE）");
    }
  }
}

// CODEX_HOME and KIMI_CODE_HOME count only when the given home is the user's real one. With
// HOME=/h and the home /o, CODEX_HOME=/c is ignored and the result is /o/.codex.
TEST(ClientHome, RealHomeAndTheCodexAndKimiOverrides) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> env;
    // The home handed to the functions, given separately from the environment so that the two can
    // disagree.
    fs::path home;
    bool real;
    fs::path codex;
    fs::path kimi;
  };
  // Homes are compared as normalised paths, so "/h//u/" equals "/h/u", and " /c " is trimmed to
  // "/c". An empty HOME still counts as set here and hides USERPROFILE, so /p is not the real
  // home; client_home, in contrast, passes over a blank HOME.
  const Row rows[] = {
      {"overrides honoured for the real home",
       {{"HOME", "/h"}, {"CODEX_HOME", " /c "}, {"KIMI_CODE_HOME", "/k"}}, "/h", true, "/c", "/k"},
      {"a trailing and a doubled separator are the same home",
       {{"HOME", "/h//u/"}, {"CODEX_HOME", "/c"}}, "/h/u", true, "/c", "/h/u/.kimi-code"},
      {"another client home switches them off",
       {{"HOME", "/h"}, {"CODEX_HOME", "/c"}, {"KIMI_CODE_HOME", "/k"}}, "/o", false, "/o/.codex",
       "/o/.kimi-code"},
      {"CODEX_HOME of blanks", {{"HOME", "/h"}, {"CODEX_HOME", "  "}}, "/h", true, "/h/.codex",
       "/h/.kimi-code"},
      {"only USERPROFILE", {{"USERPROFILE", "/p"}, {"CODEX_HOME", "/c"}}, "/p", true, "/c",
       "/p/.kimi-code"},
      {"an empty HOME wins over USERPROFILE", {{"HOME", ""}, {"USERPROFILE", "/p"}}, "/p", false,
       "/p/.codex", "/p/.kimi-code"},
      {"neither set", {{"CODEX_HOME", "/c"}, {"KIMI_CODE_HOME", "/k"}}, "/h", false, "/h/.codex",
       "/h/.kimi-code"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto env = Environment::of(row.env);
    EXPECT_EQ(ca::is_user_home(row.home, env), row.real);
    EXPECT_EQ(ca::codex_home(row.home, env), row.codex);
    EXPECT_EQ(ca::kimi_home(row.home, env), row.kimi);
  }
}

// For CodeBuddy .codebuddy/mcp.json is preferred to .codebuddy.json, and for OpenCode
// opencode.jsonc to config.json. If no candidate is a file, the first name is returned although
// nothing can be read there yet.
TEST(ClientPaths, ChooseTheFirstExistingFileElseTheFirstName) {
  struct Row {
    const char* what;
    std::vector<std::string> files;  // below the home
    fs::path codebuddy;              // relative to the home
    fs::path opencode;
  };
  const Row rows[] = {
      {"nothing", {}, ".codebuddy/.mcp.json", ".config/opencode/opencode.json"},
      {"only .codebuddy.json and config.json",
       {".codebuddy.json", ".config/opencode/config.json"},
       ".codebuddy.json",
       ".config/opencode/config.json"},
      {"the earlier names win",
       {".codebuddy.json", ".codebuddy/mcp.json", ".config/opencode/config.json",
        ".config/opencode/opencode.jsonc"},
       ".codebuddy/mcp.json",
       ".config/opencode/opencode.jsonc"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    halvane_test::TempDir tmp;
    const auto home = tmp.root() / "client";
    // This folder takes the very first candidate name in every row, so a test for mere existence
    // would pick it even where a real file follows.
    fs::create_directories(home / ".codebuddy" / ".mcp.json");  // a folder is not a file
    for (const auto& f : row.files) tmp.write(home / f, "{}");
    EXPECT_EQ(ca::codebuddy_paths(home), home / row.codebuddy);
    EXPECT_EQ(ca::opencode_config_path(home), home / row.opencode);
  }
}

TEST(ClientPaths, PlacesOfTheAssistants) {
  halvane_test::TempDir tmp;
  const auto home = tmp.root() / "client";
  // HOME differs from the client home, so the latter is not the user's real home and CODEX_HOME
  // must have no effect; the Codex file is therefore expected below the client home.
  const auto env = Environment::of({{"QUARN_CLIENT_HOME", home.string()}, {"HOME", "/elsewhere"},
                                    {"CODEX_HOME", "/c"}});
  EXPECT_EQ(ca::trae_mcp_path(home), home / ".config/Trae CN/User/mcp.json");

  const auto codex = ca::client_place("codex", home, env);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->config_path, home / ".codex/config.toml");
  EXPECT_EQ(codex->shape, ca::EntryShape::codex_toml);
  EXPECT_TRUE(codex->shared_skills);
  // The label stays fixed whatever home is used.
  EXPECT_EQ(codex->file_label, "~/.codex/config.toml");

  const auto qwen = ca::client_place("qwen", home, env);
  ASSERT_TRUE(qwen);
  EXPECT_EQ(qwen->style, ca::McpEntryStyle::HttpUrl);
  EXPECT_EQ(qwen->config_path, home / ".qwen/settings.json");

  const auto trae = ca::client_place("trae", home, env);
  ASSERT_TRUE(trae);
  EXPECT_EQ(trae->config_path, ca::trae_mcp_path(home));
  EXPECT_EQ(trae->skills_dir, home / ".trae-cn/skills");

  // OpenCode's file is the one already holding the entry, else the default.
  EXPECT_EQ(ca::client_place("opencode", home, env)->config_path,
            home / ".config/opencode/opencode.json");
  // By name alone opencode.jsonc would win over config.json. Only the latter holds the halvane
  // entry, so client_place has to look into the files to choose it.
  tmp.write(home / ".config/opencode/opencode.jsonc", "{}");
  tmp.write(home / ".config/opencode/config.json",
            R"({"mcp": {"halvane": {"type": "remote", "url": "http://x/mcp"}}})");
  EXPECT_EQ(ca::client_place("opencode", home, env)->config_path,
            home / ".config/opencode/config.json");

  EXPECT_FALSE(ca::client_place("Codex", home, env));
  // Guards against an assistant that is in the catalogue but has no place.
  for (const auto id : ca::CLIENT_IDS) EXPECT_TRUE(ca::client_place(id, home, env)) << id;
}

TEST(ClientApps, LooksUpApplicationsUnderTheClientHome) {
  struct Row {
    const char* what;
    std::vector<std::string> names;  // desktop entries in the client home
    std::optional<std::string> trae;
    bool codex;
  };
  const Row rows[] = {
      {"none", {}, std::nullopt, false},
      {"only Trae", {"Trae"}, "Trae", false},
      {"both Trae names", {"Trae", "Trae CN"}, "Trae CN", false},
      {"Codex", {"Codex"}, std::nullopt, true},
  };
  // Desktop entries are written below the client home only, so whatever is found must come from
  // there.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    halvane_test::TempDir tmp;
    const auto home = tmp.root() / "client";
    for (const auto& n : row.names)
      tmp.write(home / ".local/share/applications" / (n + ".desktop"),
                "[Desktop Entry]\nName=" + n + "\n");
    // XDG_DATA_DIRS names a folder that does not exist, which keeps applications installed on the
    // test machine out of the result.
    const auto env = Environment::of({{"QUARN_CLIENT_HOME", home.string()},
                                      {"XDG_DATA_DIRS", (tmp.root() / "none").string()}});
    // The names are tried in the given order, so "Trae CN" is returned when both are installed and
    // "Trae" only when it is alone.
    EXPECT_EQ(ca::client_app_name({"Trae CN", "Trae"}, env), row.trae);
    EXPECT_EQ(ca::codex_desktop_installed(env), row.codex);
  }
}

TEST(ClientApps, OpensThroughGioOnThePath) {
  halvane_test::TempDir tmp;
  const auto home = tmp.root() / "client";
  tmp.write(home / ".local/share/applications/claude.desktop", "[Desktop Entry]\nName=Claude\n");
  // The script exits with 0 only if its first argument is launch, so a call with another
  // subcommand would count as a failure.
  const auto gio = tmp.write(tmp.root() / "bin/gio", "#!/bin/sh\n[ \"$1\" = launch ]\n");
  // Without the execute permission the script could not be run from PATH.
  fs::permissions(gio, fs::perms::owner_all);
  // PATH holds only the folder with this script, so a gio installed on the machine is not used.
  const auto env = Environment::of({{"QUARN_CLIENT_HOME", home.string()},
                                    {"XDG_DATA_DIRS", (tmp.root() / "none").string()},
                                    {"PATH", (tmp.root() / "bin").string()}});
  EXPECT_TRUE(ca::open_app("Claude", env));
  // No desktop entry named WorkBuddy was written, so opening it fails even though gio itself is
  // available.
  EXPECT_FALSE(ca::open_app("WorkBuddy", env));
}

}  // namespace
