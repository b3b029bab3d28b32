// connect-ai and receive run by the real program over a temporary home and
// data directory, their output compared as text.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The endpoint the listing must print when no --url is given.
constexpr const char* kDefaultUrl = "http://127.0.0.1:8620/mcp";

// A temporary home with the real program over it, called like a function. Each call is a new
// process, so what one run leaves to the next passes through files in these folders. The order of
// the members matters: client is built from tmp, and env from both.
struct Program {
  halvane_test::TempDir tmp;
  fs::path client = tmp.root() / "client";
  std::map<std::string, std::string> env = [&] {
    auto e = halvane_test::minimal_env();
    e["HOME"] = tmp.home().string();
    // Points the program at the temporary client folder, where the tests lay out the clients'
    // files and look for the results.
    e["QUARN_CLIENT_HOME"] = client.string();
    return e;
  }();

  Program() { fs::create_directories(client); }
  [[nodiscard]] halvane_test::ProcessResult operator()(std::vector<std::string> args) const {
    return halvane_test::run_process(
        {.program = halvane_test::halvane_bin(), .args = std::move(args), .env = env, .cwd = tmp.work()});
  }
};

// Counts bytes, which equals characters only for ASCII names such as those listed here. "Codex"
// gets 7 blanks to reach 12, "Command Code" has 12 already, and a longer name stays whole; without
// the test the unsigned difference would wrap.
std::string padded(const std::string& name, std::size_t chars) {
  return name + std::string(chars > name.size() ? chars - name.size() : 0, ' ');
}

TEST(ConnectAiProcess, ConnectsOneAndListsEveryState) {
  Program run;
  fs::create_directories(run.client / ".qwen");
  // The bare folder is enough for the client to be listed as detected but not connected.
  fs::create_directories(run.client / ".codex");
  run.tmp.write(run.client / ".claude.json",
                R"({"mcpServers":{"halvane":{"type":"http","url":"http://10.0.0.9:8620/mcp"}}})");

  const auto on = run({"connect-ai", "--client", "qwen"});
  ASSERT_EQ(on.exit_code, 0) << on.err;
  const std::string qwen_file = (run.client / ".qwen/settings.json").string();
  // Only the built-in skills: a command-line run knows no plugins.
  EXPECT_EQ(on.out, "已成功加入 Qwen Code（写入连接配置与 3 项实施技能），重启 Qwen Code 后即可生效。\n"
                    "配置文件：" + qwen_file + "\n");

  // A separate process, so the connected state of Qwen Code must come from what the run above
  // wrote to disk.
  const auto listed = run({"connect-ai"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  struct Line {
    const char* name;
    const char* state;
    int skills;
    std::string file;
  };
  const std::string c = run.client.string();
  // The rows stand in the order the program prints them, since the whole output is compared at the
  // end.
  const Line lines[] = {
      {"WorkBuddy", "未检测到", 0, c + "/.workbuddy/mcp.json"},
      {"Codex", "已检测到·未接入", 0, c + "/.codex/config.toml"},
      // Its entry names another address: outdated though installed.
      {"Claude Code", "待更新", 0, c + "/.claude.json"},
      {"CodeBuddy", "未检测到", 0, c + "/.codebuddy/.mcp.json"},
      {"Command Code", "未检测到", 0, c + "/.commandcode/mcp.json"},
      {"Qoder CN", "未检测到", 0, c + "/.qoder-cn/settings.json"},
      {"Trae CN", "未检测到", 0, c + "/.config/Trae CN/User/mcp.json"},
      {"Kimi Code", "未检测到", 0, c + "/.kimi-code/mcp.json"},
      {"Qwen Code", "已接入", 3, qwen_file},
      {"Antigravity", "未检测到", 0, c + "/.gemini/config/mcp_config.json"},
      {"OpenCode", "未检测到", 0, c + "/.config/opencode/opencode.json"},
  };
  std::string want = std::string("目标 MCP 端点：") + kDefaultUrl + "\n";
  for (const auto& l : lines)
    want += "  - " + padded(l.name, 12) + " [" + l.state + "] 技能 " + std::to_string(l.skills) +
            "/3 (" + l.file + ")\n";
  EXPECT_EQ(listed.out, want);
}

TEST(ConnectAiProcess, TheUrlIsCheckedEvenForADisconnect) {
  Program run;
  const auto bad = run({"connect-ai", "--url", "ftp://x"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "Error: MCP 地址必须以 http:// 或 https:// 开头\n");

  // Same bad address, now with a disconnect: it has to be refused as well, before anything is
  // reported.
  const auto bad_off = run({"connect-ai", "--client", "codex", "--uninstall", "--url", "ftp://x"});
  EXPECT_EQ(bad_off.exit_code, 1);
  EXPECT_EQ(bad_off.out, "");

  // Nothing was connected in this home, yet the disconnect succeeds with its usual text, and it
  // must not create the configuration file it names.
  const auto off = run({"connect-ai", "--client", "codex", "--uninstall"});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(off.out, "已从 Codex 移除 Halvane 的接入配置与实施技能，重启 Codex 后生效。\n配置文件：" +
                         (run.client / ".codex/config.toml").string() + "\n");
  EXPECT_FALSE(fs::exists(run.client / ".codex/config.toml"));
}

TEST(ReceiveProcess, SwitchesRotatesAndShowsTheNewestEvents) {
  Program run;
  const std::string dir = run.tmp.data_dir().string();
  const std::string head = "数据目录：" + dir + "\n";
  // The key is four groups of four characters from A to Z and 2 to 9, so 0 and 1 never occur; the
  // time after it is two words without blanks. The full-width characters stand outside brackets,
  // so they can match byte by byte.
  const std::regex key_line("接收口令：([A-Z2-9]{4}-[A-Z2-9]{4}-[A-Z2-9]{4}-[A-Z2-9]{4})（\\S+ \\S+ "
                            "生成；在发起下发的那台 QUARN 添加本机时填）\n");

  const auto fresh = run({"--data-dir", dir, "receive"});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_EQ(fresh.out, head + "接收下发：已关闭\n");

  // Peels the output from the front: the data directory line, the switch line with the given
  // state, then the key line, which must match to its very end. Returns the key, or an empty
  // string when nothing matched.
  const auto key_of = [&](const std::string& out, const char* state) {
    EXPECT_EQ(out.substr(0, head.size()), head);
    const std::string rest = out.substr(head.size());
    const std::string switch_line = std::string("接收下发：") + state + "\n";
    EXPECT_EQ(rest.substr(0, switch_line.size()), switch_line);
    std::smatch m;
    const std::string key_part = rest.substr(switch_line.size());
    EXPECT_TRUE(std::regex_match(key_part, m, key_line)) << out;
    return m.size() > 1 ? m[1].str() : std::string();
  };
  const auto on = run({"--data-dir", dir, "receive", "--enable"});
  ASSERT_EQ(on.exit_code, 0) << on.err;
  const std::string first = key_of(on.out, "已打开");
  // Without --enable the switch must still read as open, as the run before saved it.
  const auto rotated = run({"--data-dir", dir, "receive", "--rotate"});
  ASSERT_EQ(rotated.exit_code, 0) << rotated.err;
  const std::string second = key_of(rotated.out, "已打开");
  // Two keys could also differ because one was not found, so the first is checked to be there.
  EXPECT_FALSE(first.empty());
  EXPECT_NE(first, second);
}

TEST(ReceiveProcess, ShowsTenOfThirtyEventsWithoutTheSender) {
  Program run;
  std::string events;
  // Even events succeed and odd ones fail; only event 1 has a detail.
  for (int i = 0; i < 30; ++i)
    events += std::string(i ? "," : "") + R"({"at":"t)" + std::to_string(i) +
              R"(","ip":"10.0.0.1","from":"hidden","action":"apply","ok":)" +
              (i % 2 ? "false" : "true") + R"(,"detail":")" + (i == 1 ? "口令不对" : "") + "\"}";
  run.tmp.write(run.tmp.data_dir() / "push-receive.json",
                R"({"enabled":false,"key":"","key_created_at":"","events":[)" + events + "]}");
  const auto got = run({"--data-dir", run.tmp.data_dir().string(), "receive"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  std::string want = "数据目录：" + run.tmp.data_dir().string() + "\n接收下发：已关闭\n";
  // The first ten events of the file are expected in their stored order, t0 to t9. The exact
  // comparison also shows that the "from" value is not printed and that an empty detail adds no
  // colon.
  for (int i = 0; i < 10; ++i)
    want += "  t" + std::to_string(i) + " 10.0.0.1 apply " + (i % 2 ? "失败" : "成功") +
            (i == 1 ? "：口令不对" : "") + "\n";
  EXPECT_EQ(got.out, want);
}

TEST(ReceiveProcess, AFailedSavePrintsNothing) {
  Program run;
  // A folder standing where the file belongs makes the save fail without relying on permissions,
  // which root would pass.
  fs::create_directories(run.tmp.data_dir() / "push-receive.json");
  const auto got = run({"--data-dir", run.tmp.data_dir().string(), "receive", "--enable"});
  EXPECT_EQ(got.exit_code, 1);
  // A key that could not be saved must not be shown, as it would not be the one in force.
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(got.err.starts_with("Error: 写入 ")) << got.err;
  EXPECT_NE(got.err.find("失败"), std::string::npos) << got.err;
  EXPECT_TRUE(fs::is_directory(run.tmp.data_dir() / "push-receive.json"));
}

}  // namespace
