/*
 * Keeps the assistants' display texts in a table fixed at compile time and answers lookups by id
 * from it. A lookup hands back a copy of the row, whose text views point at string literals and so
 * stay valid for the whole run.
 */
#include "server/assistants/catalog.hpp"

#include <utility>

namespace halvane::assistants {

namespace {

// The fields are positional, and the two closing flags are `recommended`, then `primary`: codex's
// `false, true` puts it in the first group without recommending it. Swapped flags would still
// compile.
constexpr std::pair<std::string_view, ClientMeta> kCatalog[] = {
    {"workbuddy",
     {"WorkBuddy", "实施主推",
      "实施主推桌面端：点「一键加入」→ 重启 WorkBuddy → 在「MCP 服务管理」找到 halvane 点一次「信任」即可使用",
      true, true}},
    {"codex",
     {"Codex", "研发常用", "研发常用：点击「一键加入」自动配齐 QUARN 工具与实施手册 → 重启 Codex 即可使用",
      false, true}},
    {"claude",
     {"Claude Code", "研发常用",
      "研发常用：点击「一键加入」自动配齐 QUARN 工具与实施手册 → 重启 Claude Code 即可使用", false, true}},
    {"codebuddy",
     {"CodeBuddy", "",
      "桌面 / IDE 助手：点击「一键加入」自动配齐 QUARN 工具与实施手册 → 重启 CodeBuddy 即可使用", false,
      false}},
    {"commandcode",
     {"Command Code", "",
      "命令行助手：点击「一键加入」自动配齐 QUARN 工具与实施手册 → 重启 Command Code 即可使用", false,
      false}},
    {"qoder",
     {"Qoder CN", "", "编程助手：点击「一键加入」自动配齐 QUARN 工具与实施手册 → 重启 Qoder CN 即可使用",
      false, false}},
    {"trae",
     {"Trae CN", "",
      "桌面 IDE 助手：点击「一键加入」自动配齐 QUARN 工具与实施手册 → 退出并重开 Trae CN 即可使用", false,
      false}},
    {"kimi",
     {"Kimi Code", "",
      "命令行助手：点击「一键加入」自动配齐 QUARN 工具与实施手册 → 重启 Kimi Code 即可使用", false, false}},
    {"qwen",
     {"Qwen Code", "",
      "命令行助手：点击「一键加入」自动配齐 QUARN 工具与实施手册 → 重启 Qwen Code 即可使用", false, false}},
    {"antigravity",
     {"Antigravity", "", "智能体助手：点击「一键加入」自动配齐 QUARN 工具与实施手册 → 新开会话即可使用",
      false, false}},
    {"opencode",
     {"OpenCode", "",
      "开源编程助手：点击「一键加入」自动配齐 QUARN 工具与实施手册 → 重启 OpenCode 即可使用", false,
      false}},
};

// Compares the counts only, 11 rows to 11 ids; that each id has its row must be checked by hand.
static_assert(std::size(kCatalog) == CLIENT_IDS.size());

}  // namespace

std::optional<ClientMeta> client_catalog(std::string_view id) {
  // Keys are compared byte for byte, so "codex" finds its row and "Codex" runs through to the end.
  for (const auto& [key, meta] : kCatalog)
    if (key == id) return meta;
  return std::nullopt;
}

}  // namespace halvane::assistants
