// Connecting and disconnecting each assistant over a temporary client home:
// the file written, its mode and backup, both skill folders and the message.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/assistants/catalog.hpp"
#include "server/assistants/install.hpp"
#include "server/assistants/skills.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ca = halvane::assistants;
using quarn_platform::Environment;

// Runs connect and disconnect through `install_client` against a throwaway home and inspects what
// is left on disk. A fixture supplies the home and an environment whose variables point elsewhere;
// a test prepares files in that home, calls `run`, then checks the returned result together with
// the configuration file, its backup, the file modes and the skill folders. An assistant's
// configuration folder has to exist before connecting, so the tests create it first where the home
// itself is not that folder. Disconnecting is checked against the bytes that connecting wrote.
constexpr const char* kServerUrl = "http://127.0.0.1:8620/mcp";

// A file that cannot be examined gives 0, which never equals 0600, so a missing file fails the
// mode checks instead of passing unnoticed.
unsigned permissions_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Every path below `root`, relative, folders and files alike.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  // With an error code the iterator does not throw: a missing root gives an empty set, and an
  // error on the way ends the walk early.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(fs::relative(it->path(), root).string());
  return out;
}

// The built-in skill folders present in `folder`.
std::size_t builtins_in(const fs::path& folder) {
  std::size_t n = 0;
  // The boolean is added as 0 or 1. A skill folder without its `SKILL.md` does not count as
  // present.
  for (const auto& skill : ca::builtin_skills()) n += fs::exists(folder / skill.name / "SKILL.md");
  return n;
}

// `members` starts at a depth of six blanks. A caller passing two members must supply the line
// break and the six blanks between them itself.
std::string json_file(const std::string& members) {
  return "{\n  \"mcpServers\": {\n    \"halvane\": {\n      " + members + "\n    }\n  }\n}\n";
}

// `tmp` must stay the first member: `home` and `context` are built from its path, and it is
// destroyed after them. `context` can be changed, so a test may add plugins before calling `run`.
struct InstallHome {
  halvane_test::TempDir tmp;
  fs::path home = tmp.root() / "client";
  // Not the user's real home: CODEX_HOME and KIMI_CODE_HOME are not honoured.
  ca::InstallContext context{
      .env = Environment::of({{"HOME", (tmp.root() / "real").string()},
                              {"CODEX_HOME", (tmp.root() / "elsewhere").string()}})};

  InstallHome() { fs::create_directories(home); }
  // The id and URL are passed on exactly as given, because trimming and checking them is part of
  // what is tested.
  [[nodiscard]] quarn_core::Result<ca::ClientActionResult> run(std::string_view client,
                                                               std::string_view url,
                                                               bool uninstall) const {
    return ca::install_client(home, client, url, uninstall, context);
  }
};

TEST(InstallClient, ConnectsThenDisconnectsEachAssistant) {
  struct Row {
    const char* id;
    const char* name;
    const char* folder;  // made first: the file's folder is never created
    const char* file;
    std::string connected;
    std::string disconnected;
    const char* skills;
    // True where the skills are also copied to `.agents/skills`, which doubles the number of
    // folders touched.
    bool shared;
  };
  const std::string type_url = R"("type": "http",)" "\n      " R"("url": ")" + std::string(kServerUrl) + "\"";
  const std::string plain = R"("url": ")" + std::string(kServerUrl) + "\"";
  // Removing the entry keeps the file and the object that held the entry. The Codex row differs:
  // its file stays too, but with no text at all.
  const std::string empty = "{\n  \"mcpServers\": {}\n}\n";
  const Row rows[] = {
      {"workbuddy", "WorkBuddy", ".workbuddy", ".workbuddy/mcp.json", json_file(type_url), empty,
       ".workbuddy/skills", false},
      {"codex", "Codex", ".codex", ".codex/config.toml",
       "[mcp_servers.\"halvane\"]\nurl = \"" + std::string(kServerUrl) + "\"\n", "", ".codex/skills", true},
      {"claude", "Claude Code", ".", ".claude.json", json_file(type_url), empty, ".claude/skills",
       true},
      {"codebuddy", "CodeBuddy", ".codebuddy", ".codebuddy/.mcp.json", json_file(type_url), empty,
       ".codebuddy/skills", false},
      {"commandcode", "Command Code", ".commandcode", ".commandcode/mcp.json",
       json_file(R"("transport": "http",)" "\n      " + plain), empty, ".commandcode/skills", false},
      {"qoder", "Qoder CN", ".qoder-cn", ".qoder-cn/settings.json", json_file(type_url), empty,
       ".qoder-cn/skills", false},
      {"trae", "Trae CN", ".config/Trae CN/User", ".config/Trae CN/User/mcp.json", json_file(plain),
       empty, ".trae-cn/skills", false},
      {"kimi", "Kimi Code", ".kimi-code", ".kimi-code/mcp.json", json_file(plain), empty,
       ".kimi-code/skills", false},
      {"qwen", "Qwen Code", ".qwen", ".qwen/settings.json",
       json_file(R"("httpUrl": ")" + std::string(kServerUrl) + "\""), empty, ".qwen/skills", false},
      {"antigravity", "Antigravity", ".gemini/config", ".gemini/config/mcp_config.json",
       json_file(R"("serverUrl": ")" + std::string(kServerUrl) + "\""), empty, ".gemini/config/skills",
       true},
      {"opencode", "OpenCode", ".config/opencode", ".config/opencode/opencode.json",
       "{\n  \"mcp\": {\n    \"halvane\": {\n      \"enabled\": true,\n      \"type\": \"remote\",\n"
       "      \"url\": \"" + std::string(kServerUrl) + "\"\n    }\n  }\n}\n",
       "{\n  \"mcp\": {}\n}\n", ".config/opencode/skills", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    // A new home for each row, so that files or shared skills left by one assistant cannot satisfy
    // the checks of the next.
    InstallHome h;
    fs::create_directories(h.home / row.folder);
    const fs::path file = h.home / row.file;
    const fs::path shared = h.home / ".agents/skills";
    const std::uint64_t per_folder = ca::builtin_skills().size();

    auto on = h.run(row.id, kServerUrl, false);
    ASSERT_TRUE(on) << on.error().report();
    EXPECT_EQ(on->client, row.id);
    EXPECT_EQ(on->client_name, row.name);
    EXPECT_EQ(on->action, "installed");
    EXPECT_EQ(on->config_path, file.string());
    // The file did not exist before, so there was nothing to back up.
    EXPECT_EQ(on->backup_path, std::nullopt);
    EXPECT_EQ(h.tmp.read(file), row.connected);
    EXPECT_EQ(permissions_of(file), 0600u);
    EXPECT_EQ(builtins_in(h.home / row.skills), per_folder);
    EXPECT_EQ(builtins_in(shared), row.shared ? per_folder : 0);
    // With the three built-in skills, a sharing assistant reports 6, two folders of 3, and another
    // reports 3. The message below counts skills and not copies, so it says 3 in both cases.
    EXPECT_EQ(on->skills_touched, row.shared ? 2 * per_folder : per_folder);
    // WorkBuddy has its own text, because the user must still confirm trust there; it does not
    // mention the number of skills.
    EXPECT_EQ(on->message, std::string(row.id) == "workbuddy"
                               ? "已成功加入 WorkBuddy！请重启 WorkBuddy，并在「MCP 服务管理」找到 "
                                 "halvane 点击一次「信任」确认。"
                               : "已成功加入 " + std::string(row.name) +
                                     "（写入连接配置与 3 项实施技能），重启 " + row.name +
                                     " 后即可生效。");
    ASSERT_EQ(on->clients.size(), ca::CLIENT_IDS.size());
    // The reply lists every known assistant, and only the one just connected may count as
    // installed. Skill copies in the shared folder must not make the other sharing assistants look
    // installed.
    for (const auto& c : on->clients) EXPECT_EQ(c.installed, c.id == row.id) << c.id;

    auto off = h.run(row.id, kServerUrl, true);
    ASSERT_TRUE(off) << off.error().report();
    EXPECT_EQ(off->action, "removed");
    EXPECT_EQ(h.tmp.read(file), row.disconnected);
    EXPECT_EQ(permissions_of(file), 0600u);
    ASSERT_TRUE(off->backup_path);
    // The backup holds the bytes from just before the removal, that is, the text checked after
    // connecting.
    EXPECT_EQ(h.tmp.read(*off->backup_path), row.connected);
    EXPECT_EQ(permissions_of(*off->backup_path), 0600u);
    EXPECT_EQ(builtins_in(h.home / row.skills), 0u);
    EXPECT_EQ(builtins_in(shared), 0u);
    // Removal counts folders the way installing does, the shared folder included, since no other
    // assistant is connected in this home.
    EXPECT_EQ(off->skills_touched, on->skills_touched);
    EXPECT_EQ(off->message, "已从 " + std::string(row.name) + " 移除 Halvane 的接入配置与实施技能，重启 " +
                                row.name + " 后生效。");
    for (const auto& c : off->clients) EXPECT_FALSE(c.mcp_installed) << c.id;
  }
}

// Ids are matched without outer blanks and regardless of case, so ` Claude ` selects `claude`. The
// refusal quotes `x Y` with its capital letter kept and lists the accepted ids in catalog order.
TEST(InstallClient, RefusesUnknownIdsAndBadUrlsBeforeTouchingAnything) {
  struct Row {
    const char* client;
    const char* url;
    bool uninstall;
    std::string error;  // empty: succeeds
  };
  const Row rows[] = {
      {" Claude ", kServerUrl, false, ""},
      {"x Y", kServerUrl, false,
       "不支持的 AI 助手「x Y」，可选：workbuddy, codex, claude, codebuddy, commandcode, qoder, "
       "trae, kimi, qwen, antigravity, opencode"},
      {"claude", "ftp://h", false, "MCP 地址必须以 http:// 或 https:// 开头"},
      // Disconnecting takes the text as it is.
      {"claude", "  not a url  ", true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.client);
    InstallHome h;
    auto got = h.run(row.client, row.url, row.uninstall);
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error().report();
      EXPECT_EQ(got->client, "claude");
      // Disconnecting does not require an http scheme, but the URL is still reported without its
      // outer blanks: `  not a url  ` comes back as `not a url`.
      EXPECT_EQ(got->mcp_url, row.uninstall ? "not a url" : kServerUrl);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), row.error);
    EXPECT_EQ(got.error().kind(), quarn_core::ErrorKind::invalid_input);
    // Checking comes before any writing, so a refused call leaves not even an empty folder behind.
    EXPECT_TRUE(tree(h.home).empty());
  }
}

// `.qwen` is absent, so the temporary file for the new configuration cannot be made there and that
// error is returned. The empty tree also shows the order of steps: copying the skills first would
// have created `.qwen/skills`.
TEST(InstallClient, AMissingAssistantFolderIsNeverCreated) {
  InstallHome h;
  auto got = h.run("qwen", kServerUrl, false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("创建临时文件失败：")) << got.error().message();
  EXPECT_TRUE(tree(h.home).empty());
}

TEST(InstallClient, DisconnectWithoutAFileStillCleansTheSkills) {
  InstallHome h;
  // The copies hold `old` instead of the built-in text, so the removal cannot depend on the
  // content matching.
  for (const auto& skill : ca::builtin_skills())
    h.tmp.write(h.home / ".workbuddy/skills" / skill.name / "SKILL.md", "old");
  auto got = h.run("workbuddy", kServerUrl, true);
  ASSERT_TRUE(got) << got.error().report();
  EXPECT_EQ(got->backup_path, std::nullopt);
  // Disconnecting must not create a configuration file just to record that the entry is gone.
  EXPECT_FALSE(fs::exists(h.home / ".workbuddy/mcp.json"));
  EXPECT_EQ(builtins_in(h.home / ".workbuddy/skills"), 0u);
  EXPECT_EQ(got->skills_touched, ca::builtin_skills().size());
}

// The Codex file is backed up and rewritten even when it holds no entry, unlike the JSON files,
// where a removal that finds nothing writes nothing and returns no backup.
TEST(InstallClient, CodexDisconnectRewritesAFileWithoutTheEntry) {
  InstallHome h;
  const auto file = h.tmp.write(h.home / ".codex/config.toml", "model = \"x\"\r\n\r\n");
  auto got = h.run("codex", kServerUrl, true);
  ASSERT_TRUE(got) << got.error().report();
  // Rewritten without the blank line at the end; the rest keeps its bytes.
  EXPECT_EQ(h.tmp.read(file), "model = \"x\"\r\n");
  ASSERT_TRUE(got->backup_path);
  EXPECT_EQ(h.tmp.read(*got->backup_path), "model = \"x\"\r\n\r\n");
}

TEST(InstallClient, OpencodeEditsTheFileHoldingTheEntry) {
  InstallHome h;
  const fs::path dir = h.home / ".config/opencode";
  // A rewrite would drop the comment and change the layout, so equal bytes later prove that this
  // file was left alone.
  const std::string jsonc = "{ // mine\n  \"theme\": \"x\" }";
  // Both candidates exist. The `.jsonc` file comes first in the search order but holds no entry,
  // so the `.json` file must be chosen for the edit.
  h.tmp.write(dir / "opencode.jsonc", jsonc);
  h.tmp.write(dir / "opencode.json", R"({"mcp": {"halvane": {"url": "http://old/mcp"}}})");

  auto on = h.run("opencode", kServerUrl, false);
  ASSERT_TRUE(on) << on.error().report();
  EXPECT_EQ(on->config_path, (dir / "opencode.json").string());
  EXPECT_NE(h.tmp.read(dir / "opencode.json").find(kServerUrl), std::string::npos);
  EXPECT_EQ(h.tmp.read(dir / "opencode.jsonc"), jsonc);

  auto off = h.run("opencode", kServerUrl, true);
  ASSERT_TRUE(off) << off.error().report();
  EXPECT_TRUE(off->backup_path);
  // Now no candidate holds it: the first existing one is named, none changed.
  const std::string json_after = h.tmp.read(dir / "opencode.json");
  auto again = h.run("opencode", kServerUrl, true);
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(again->config_path, (dir / "opencode.jsonc").string());
  EXPECT_EQ(again->backup_path, std::nullopt);
  EXPECT_EQ(h.tmp.read(dir / "opencode.jsonc"), jsonc);
  EXPECT_EQ(h.tmp.read(dir / "opencode.json"), json_after);
}

// Codex and Claude both use `.agents/skills`. Disconnecting Claude first clears only its own
// folder and reports n, because Codex is still connected. Disconnecting Codex then clears its own
// folder and the shared one and reports 2n, so 3 and then 6 with three built-in skills.
TEST(InstallClient, SharedFolderStaysWhileAnotherSharingAssistantIsConnected) {
  InstallHome h;
  // Only Codex needs its folder made beforehand; Claude's file lies directly in the home.
  fs::create_directories(h.home / ".codex");
  const fs::path shared = h.home / ".agents/skills";
  const std::uint64_t n = ca::builtin_skills().size();
  ASSERT_TRUE(h.run("codex", kServerUrl, false));
  ASSERT_TRUE(h.run("claude", kServerUrl, false));

  auto claude = h.run("claude", kServerUrl, true);
  ASSERT_TRUE(claude) << claude.error().report();
  EXPECT_EQ(claude->skills_touched, n);
  EXPECT_EQ(builtins_in(shared), n);
  EXPECT_EQ(builtins_in(h.home / ".claude/skills"), 0u);

  auto codex = h.run("codex", kServerUrl, true);
  ASSERT_TRUE(codex) << codex.error().report();
  EXPECT_EQ(codex->skills_touched, 2 * n);
  EXPECT_EQ(builtins_in(shared), 0u);
}

TEST(InstallClient, PluginSkillsCountInTheMessageAndAreCopied) {
  InstallHome h;
  std::vector<ca::PluginSkill> plugins;
  for (const char* name : {"pump-check", "line-audit"}) {
    // The plugin skills lie beside the client home, not in it, so what is found there afterwards
    // must have been copied.
    const fs::path dir = h.tmp.root() / "data/plugins/p1/skills" / name;
    h.tmp.write(dir / "SKILL.md", std::string("---\nname: ") + name + "\n---\n");
    plugins.push_back({.plugin_id = "p1", .name = name, .dir = dir});
  }
  h.context.plugins = plugins;
  fs::create_directories(h.home / ".qwen");
  auto got = h.run("qwen", kServerUrl, false);
  ASSERT_TRUE(got) << got.error().report();
  // Three built-in and two plugin skills make 5. Qwen does not use the shared folder, so the
  // number of folders touched is also 5.
  EXPECT_EQ(got->message, "已成功加入 Qwen Code（写入连接配置与 5 项实施技能），重启 Qwen Code 后即可生效。");
  EXPECT_TRUE(fs::exists(h.home / ".qwen/skills/pump-check/SKILL.md"));
  EXPECT_EQ(got->skills_touched, 5u);
}

// `.claude.json` lies in the home and can be written, but `.claude/skills` cannot be made while
// `.claude` is a plain file. The configuration is written first and is not rolled back, so a
// failed result does not mean that nothing changed.
TEST(InstallClient, ASkillFailureKeepsTheConfigurationChange) {
  InstallHome h;
  h.tmp.write(h.home / ".claude", "a file where the skills folder's parent belongs");
  auto got = h.run("claude", kServerUrl, false);
  ASSERT_FALSE(got);
  EXPECT_NE(h.tmp.read(h.home / ".claude.json").find(kServerUrl), std::string::npos);
}

}  // namespace
