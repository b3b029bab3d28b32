// The MCP address check and whether the shared skills folder is still used.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "server/assistants/mcp_url.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ca = halvane::assistants;

// Runs one call per row and compares either the finished URL or the exact refusal text. Outer
// whitespace is trimmed before the other checks, so " \t\n" counts as empty and " x" fails on its
// scheme, while whitespace or a control character inside the address is refused.
TEST(ValidateMcpUrl, RefusesWhatIsNoHttpAddressAndCompletesThePath) {
  struct Row {
    const char* in;
    const char* out;  // the written URL, or the refusal
    bool ok;
  };
  const Row rows[] = {
      {"", "MCP 地址不能为空", false},
      {" \t\n", "MCP 地址不能为空", false},
      {"http://a b", "MCP 地址包含非法空白或控制字符", false},
      {"http://a\u3000b", "MCP 地址包含非法空白或控制字符", false},
      {"http://a\x01", "MCP 地址包含非法空白或控制字符", false},
      {"http://a\u0085b", "MCP 地址包含非法空白或控制字符", false},
      {"http://a\u0090b", "MCP 地址包含非法空白或控制字符", false},
      {"HTTP://a", "MCP 地址必须以 http:// 或 https:// 开头", false},
      {"ftp://x", "MCP 地址必须以 http:// 或 https:// 开头", false},
      {"http:/", "MCP 地址必须以 http:// 或 https:// 开头", false},
      {"http://", "MCP 地址缺少主机名", false},
      {"https://", "MCP 地址缺少主机名", false},
      {"http:///a", "MCP 地址缺少主机名", false},
      {" x", "MCP 地址必须以 http:// 或 https:// 开头", false},
      {"http://u:p@127.0.0.1:8620/mcp", "MCP 地址不能带用户名或密码", false},
      {"https://u@h", "MCP 地址不能带用户名或密码", false},
      {"http://@h/mcp", "MCP 地址不能带用户名或密码", false},
      {"http://h/mcp#x", "MCP 地址不能带 # 片段", false},
      {"http://h#", "MCP 地址不能带 # 片段", false},
      {"http://h/mcp?q=1#u@v", "MCP 地址不能带 # 片段", false},
      {"http://h/a@b", "http://h/a@b", true},
      {"http://h/mcp?who=a@b", "http://h/mcp?who=a@b", true},
      {"http://127.0.0.1:8620", "http://127.0.0.1:8620/mcp", true},
      {" http://127.0.0.1:8620/ ", "http://127.0.0.1:8620/mcp", true},
      {"http://127.0.0.1:8620/mcp/", "http://127.0.0.1:8620/mcp", true},
      {"https://h//", "https://h/mcp", true},
      {"http://127.0.0.1:8620/api", "http://127.0.0.1:8620/api", true},
      {"http://h/a/b/", "http://h/a/b", true},
      {"http://\u00e9.cn", "http://\u00e9.cn/mcp", true},
  };
  for (const auto& row : rows) {
    const auto r = ca::validate_mcp_url(row.in);
    // Has to stop the test on a mismatch, because the branches below read the value or the error,
    // and only one of them exists.
    ASSERT_EQ(r.has_value(), row.ok) << row.in;
    if (row.ok) {
      EXPECT_EQ(*r, row.out) << row.in;
    } else {
      EXPECT_EQ(r.error().message(), row.out) << row.in;
      EXPECT_EQ(r.error().kind(), quarn_core::ErrorKind::invalid_input);
    }
  }
}

// An assistant's own entry does not count as use, since its own removal is what the question is
// about: codex alone gives false when codex asks and true when claude asks.
TEST(SharedSkillsInUse, AsksTheOtherTwoSharingAssistants) {
  struct Row {
    const char* what;
    bool codex, claude, antigravity;  // which have the entry
    const char* asking;
    bool in_use;
  };
  const Row rows[] = {
      {"nobody", false, false, false, "codex", false},
      {"only the one asking", true, false, false, "codex", false},
      {"codex, asked by claude", true, false, false, "claude", true},
      {"claude, asked by antigravity", false, true, false, "antigravity", true},
      {"antigravity, asked by codex", false, false, true, "codex", true},
      {"an assistant outside the three asks", false, true, false, "qwen", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new folder for each row, so that no entry from an earlier row is still found.
    halvane_test::TempDir tmp;
    const auto home = tmp.root() / "client";
    // The "nobody" row writes no file, so its home has to be made here.
    std::filesystem::create_directories(home);
    // Any URL counts: none of these points at the server.
    if (row.codex) tmp.write(home / ".codex/config.toml", "[mcp_servers.halvane]\nurl = \"x\"\n");
    // An entry without any URL is enough to count.
    if (row.claude) tmp.write(home / ".claude.json", R"({"mcpServers": {"halvane": {}}})");
    if (row.antigravity)
      tmp.write(home / ".gemini/config/mcp_config.json",
                R"({"mcpServers": {"halvane": {"serverUrl": "y"}}})");
    const auto env = quarn_platform::Environment::of({{"QUARN_CLIENT_HOME", home.string()}});
    EXPECT_EQ(ca::shared_skills_in_use(home, row.asking, "http://127.0.0.1:8620/mcp", env),
              row.in_use);
  }
}

}  // namespace
