// The status of every assistant over a prepared client home, the list for a
// viewer from elsewhere, the set-up text and this server's MCP address.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/assistants/catalog.hpp"
#include "server/assistants/skills.hpp"
#include "server/assistants/statuses.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ca = halvane::assistants;
using quarn_core::net::SocketAddress;
using quarn_platform::Environment;

constexpr const char* kStatusUrl = "http://127.0.0.1:8620/mcp";

// The fields of one status that the rows check.
struct Seen {
  bool detected;
  bool installed;
  std::optional<std::string> configured_url;
  bool points_here;
  // Skills found in the assistant's folders, and how many of those have the current text.
  std::uint64_t skills, current;
  bool needs_update;
  bool can_launch;
  std::string label;
  std::string config_file;  // the chosen file's name

  // Compares every field, so a row in the table has to state all of them.
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Found by googletest through the argument's namespace. Without it a failed comparison would show
// the raw bytes of the struct.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "detected=" << s.detected << " installed=" << s.installed
      << " url=" << s.configured_url.value_or("null") << " here=" << s.points_here
      << " skills=" << s.skills << "/" << s.current << " update=" << s.needs_update
      << " launch=" << s.can_launch << " label=" << s.label << " file=" << s.config_file;
}

// Writes the exact built-in texts, so the skills count as present and as up to date.
void write_builtins(const halvane_test::TempDir& tmp, const fs::path& folder) {
  for (const auto& skill : ca::builtin_skills())
    tmp.write(folder / skill.name / "SKILL.md", std::string(skill.text));
}

TEST(ClientStatuses, ReadEachAssistantFromItsOwnFiles) {
  halvane_test::TempDir tmp;
  const fs::path home = tmp.root() / "client";
  const fs::path share = tmp.root() / "share";
  // Only these variables are set, so the lookups read the temporary folders and not the machine
  // that runs the test. Nothing is put into `bin`, so no command can be found on PATH.
  const Environment env = Environment::of({{"HOME", home.string()},
                                           {"XDG_DATA_DIRS", share.string()},
                                           {"PATH", (tmp.root() / "bin").string()}});
  // Claude Code by its file alone, pointing here with a trailing "/", the
  // shared folder full: Codex, not connected, must not count it.
  tmp.write(home / ".claude.json",
            R"({"mcpServers":{"halvane":{"type":"http","url":"http://127.0.0.1:8620/mcp/"}}})");
  write_builtins(tmp, home / ".agents/skills");
  // The bare folder is enough for Codex to be detected; without an entry it is not installed.
  fs::create_directories(home / ".codex");
  // Connected without a URL.
  tmp.write(home / ".qwen/settings.json", R"({"mcpServers":{"halvane":{}}})");
  // Not connected, one built-in skill left over; no application installed.
  tmp.write(home / ".workbuddy/skills/halvane-modeling/SKILL.md", "old text");
  // A broken file reads as no entry.
  tmp.write(home / ".kimi-code/mcp.json", R"({"mcpServers": {"halvane": )");
  // OpenCode: the first candidate with an entry is the file.
  tmp.write(home / ".config/opencode/opencode.json", R"({"mcp":{}})");
  // opencode.json comes first but has no `halvane` entry, so this file is the one reported. Its
  // URL names another host, which makes the entry installed, not pointing here and in need of an
  // update.
  tmp.write(home / ".config/opencode/config.json",
            R"({"mcp":{"halvane":{"type":"remote","url":"http://10.0.0.9:8620/mcp"}}})");
  // Only the plain Trae edition is installed.
  tmp.write(share / "applications/trae.desktop", "[Desktop Entry]\nName=Trae\nExec=true\n");

  // No plugin skills are passed, so each total below is the three built-ins.
  const auto list = ca::client_statuses(home, kStatusUrl, {}, env);
  std::vector<std::string> ids;
  std::map<std::string, Seen> seen;
  for (const auto& c : list) {
    ids.push_back(c.id);
    EXPECT_EQ(c.installed, c.mcp_installed) << c.id;
    EXPECT_EQ(c.skills_total, 3u) << c.id;
    EXPECT_EQ(c.copy_prompt, ca::manual_config_text(c.id, c.name, kStatusUrl)) << c.id;
    // Only the file name of the path is kept, because the temporary root differs from run to run.
    seen[c.id] = Seen{c.detected,       c.mcp_installed,     c.configured_url,
                      c.mcp_points_here, c.skills_installed, c.skills_up_to_date,
                      c.needs_update,   c.can_launch,        c.launch_label,
                      fs::path(c.config_path).filename().string()};
  }
  // The list holds every known assistant in the catalogue's order, including those that are not
  // detected.
  EXPECT_EQ(ids, std::vector<std::string>(ca::CLIENT_IDS.begin(), ca::CLIENT_IDS.end()));

  // An update is due in two kinds of case: an entry with a wrong URL or missing skills (qwen,
  // opencode), or skills left over without an entry (workbuddy, 1 present and 0 current). Codex
  // and kimi are detected but have neither, so they need none. Being able to launch is separate
  // from being detected, as trae shows.
  const std::map<std::string, Seen> expected = {
      {"claude", {true, true, "http://127.0.0.1:8620/mcp/", true, 3, 3, false, false,
                  "切到 Claude Code 粘贴", ".claude.json"}},
      {"codex", {true, false, std::nullopt, false, 0, 0, false, false, "切到 Codex 粘贴",
                 "config.toml"}},
      {"antigravity", {false, false, std::nullopt, false, 0, 0, false, false,
                       "切到 Antigravity 粘贴", "mcp_config.json"}},
      {"qwen", {true, true, std::nullopt, false, 0, 0, true, false, "切到 Qwen Code 粘贴",
                "settings.json"}},
      {"workbuddy", {true, false, std::nullopt, false, 1, 0, true, true, "打开 WorkBuddy",
                     "mcp.json"}},
      {"kimi", {true, false, std::nullopt, false, 0, 0, false, false, "切到 Kimi Code 粘贴",
                "mcp.json"}},
      {"opencode", {true, true, "http://10.0.0.9:8620/mcp", false, 0, 0, true, false,
                    "切到 OpenCode 粘贴", "config.json"}},
      {"trae", {false, false, std::nullopt, false, 0, 0, false, true, "打开 Trae CN",
                "mcp.json"}},
  };
  for (const auto& [id, want] : expected) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(seen.contains(id));
    // Display names come from the catalogue.
    Seen wanted = want;
    // Rows with this kind of label take the name from the catalogue, so a renamed assistant does
    // not break them. Claude and Codex keep the literal text, which still pins the wording.
    if (wanted.label.starts_with("切到 ") && id != "claude" && id != "codex")
      wanted.label = "切到 " + std::string(ca::client_catalog(id)->name) + " 粘贴";
    EXPECT_EQ(seen.at(id), wanted);
  }
  // The loop above has asserted that codex is present, so the iterator can be read without
  // comparing it with the end.
  const auto codex = std::find_if(list.begin(), list.end(), [](auto& c) { return c.id == "codex"; });
  EXPECT_EQ(codex->launch_hint, "未检测到 Codex 桌面端，请切到你的 Codex 对话框粘贴发送。");
}

TEST(ClientStatuses, PluginSkillsCountInEveryTotal) {
  halvane_test::TempDir tmp;
  const fs::path home = tmp.root() / "client";
  const Environment env = Environment::of({{"HOME", home.string()}});
  // The URL is the right one, so it cannot be the reason for the update expected below.
  tmp.write(home / ".claude.json", R"({"mcpServers":{"halvane":{"type":"http","url":"http://127.0.0.1:8620/mcp"}}})");
  write_builtins(tmp, home / ".claude/skills");
  const fs::path plugin_skill = tmp.root() / "plugin/skills/daily-report";
  tmp.write(plugin_skill / "SKILL.md", "x");
  // Plugin id, skill name and the folder the skill is read from, which lies outside the client
  // home.
  const std::vector<ca::PluginSkill> plugins = {{"demo", "daily-report", plugin_skill}};
  for (const auto& c : ca::client_statuses(home, kStatusUrl, plugins, env)) {
    // 3 built-ins + 1 plugin skill, also for assistants that are not connected.
    EXPECT_EQ(c.skills_total, 4u) << c.id;
    // Connected with the built-ins only: the plugin's skill is missing.
    if (c.id == "claude") EXPECT_TRUE(c.needs_update);
  }
}

// Nothing on this machine is looked up: the function gets no home folder, only a URL and a total.
// Paths stay empty and every state flag is false, and what remains is text to copy.
TEST(ManualClientList, OffersOnlyTheSetUpText) {
  const auto list = ca::manual_client_list("http://h:1/mcp", 5);
  ASSERT_EQ(list.size(), ca::CLIENT_IDS.size());
  for (const auto& c : list) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.config_path, "");
    EXPECT_FALSE(c.detected || c.mcp_installed || c.needs_update || c.can_launch);
    // The total is passed through as given, here 5, and not counted from any folder.
    EXPECT_EQ(c.skills_total, 5u);
    EXPECT_EQ(c.copy_prompt, ca::manual_config_text(c.id, c.name, "http://h:1/mcp"));
    EXPECT_EQ(c.launch_label, "切到 " + c.name + " 粘贴");
    EXPECT_EQ(c.launch_hint, "请复制指令或话术到本机 " + c.name + " 粘贴发送。");
  }
}

// Builds the expected text around the parts that vary. `snippet` goes between the code fences
// without a newline of its own at the end, and the text ends with the closing fence.
std::string prompt(const std::string& name, const std::string& url, const std::string& label,
                   const std::string& snippet) {
  return "请帮我把「Halvane (halvane)」接入 " + name + "（含 16 项只读监控与组态能力）。\n" +
         "接口地址：" + url + "\n" + "请在备份原配置后将下方条目合并写入 " + label +
         "（保留原有其他配置），完成后告诉我重启 " + name + " 即可生效：\n```\n" + snippet +
         "\n```";
}

TEST(ManualConfigText, IsTheWholeSetUpRequest) {
  struct Row {
    const char* id;
    const char* name;
    const char* url;
    std::string want;
  };
  // The codex row needs TOML escapes in the snippet, a backslash and a quote each getting a
  // backslash in front, while the address line keeps the URL as given. The JSON keys stand in
  // alphabetical order. Ids are matched by case: "Claude" is not "claude", so it gets the general
  // file label, together with the `type` and `url` entry.
  const Row rows[] = {
      {"codex", "Codex", R"(http://h/a\b"c)",
       prompt("Codex", R"(http://h/a\b"c)", "~/.codex/config.toml",
              "[mcp_servers.\"halvane\"]\nurl = \"http://h/a\\\\b\\\"c\"")},
      {"opencode", "OpenCode", kStatusUrl,
       prompt("OpenCode", kStatusUrl, "~/.config/opencode/opencode.json",
              "{\n  \"mcp\": {\n    \"halvane\": {\n      \"enabled\": true,\n      \"type\": "
              "\"remote\",\n      \"url\": \"http://127.0.0.1:8620/mcp\"\n    }\n  }\n}")},
      {"claude", "Claude Code", kStatusUrl,
       prompt("Claude Code", kStatusUrl, "~/.claude.json",
              "{\n  \"mcpServers\": {\n    \"halvane\": {\n      \"type\": \"http\",\n      "
              "\"url\": \"http://127.0.0.1:8620/mcp\"\n    }\n  }\n}")},
      {"qwen", "Qwen Code", kStatusUrl,
       prompt("Qwen Code", kStatusUrl, "~/.qwen/settings.json",
              "{\n  \"mcpServers\": {\n    \"halvane\": {\n      \"httpUrl\": "
              "\"http://127.0.0.1:8620/mcp\"\n    }\n  }\n}")},
      {"Claude", "某助手", kStatusUrl,
       prompt("某助手", kStatusUrl, "MCP 配置文件",
              "{\n  \"mcpServers\": {\n    \"halvane\": {\n      \"type\": \"http\",\n      "
              "\"url\": \"http://127.0.0.1:8620/mcp\"\n    }\n  }\n}")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    // Compares the whole text, so a changed space or line break fails too.
    EXPECT_EQ(ca::manual_config_text(row.id, row.name, row.url), row.want);
  }
}

TEST(McpUrlFromRequest, PrefersAUsableHostThenTheListeningAddress) {
  struct Row {
    const char* what;
    std::optional<std::string> host;
    std::optional<std::string> listen;
    std::string want;
  };
  const Row rows[] = {
      {"host as sent", "127.0.0.1:8620", "127.0.0.1:9999", "http://127.0.0.1:8620/mcp"},
      {"host trimmed", " \tlocalhost:8620 ", std::nullopt, "http://localhost:8620/mcp"},
      {"host with a slash", "a/b", "127.0.0.1:8621", "http://127.0.0.1:8621/mcp"},
      {"host with a non-ASCII byte", "h\xc3\xa9:1", "127.0.0.1:8621", "http://127.0.0.1:8621/mcp"},
      {"blank host", "  ", "10.1.2.3:80", "http://10.1.2.3:80/mcp"},
      {"unspecified IPv4", std::nullopt, "0.0.0.0:9000", "http://127.0.0.1:9000/mcp"},
      {"unspecified IPv6", std::nullopt, "[::]:9001", "http://127.0.0.1:9001/mcp"},
      {"IPv6 loopback", std::nullopt, "[::1]:8620", "http://[::1]:8620/mcp"},
      {"nothing known", std::nullopt, std::nullopt, "http://127.0.0.1:8620/mcp"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    halvane::http::HeaderMap headers;
    // An empty optional means no header at all, which is a different case from the blank host row.
    if (row.host) headers.add("Host", *row.host);
    std::optional<SocketAddress> listen;
    if (row.listen) {
      listen = SocketAddress::parse(*row.listen);
      // A listening address that failed to parse would otherwise turn the row into the "nothing
      // known" case without notice.
      ASSERT_TRUE(listen);
    }
    EXPECT_EQ(ca::mcp_url_from_request(listen, headers), row.want);
  }
}

}  // namespace
