#pragma once
// The AI coding assistants this server can connect to its MCP endpoint: their
// ids in the order every list of them follows, and their display texts.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace halvane::assistants {

// The skills the server ships itself, counted before any plugin's.
inline constexpr std::uint64_t kBuiltinSkillCount = 3;

// The name of this server's entry in every assistant's configuration.
inline constexpr std::string_view kEntryName = "halvane";

inline constexpr std::array<std::string_view, 11> CLIENT_IDS = {
    "workbuddy", "codex", "claude", "codebuddy", "commandcode", "qoder",
    "trae",      "kimi",  "qwen",   "antigravity", "opencode"};

struct ClientMeta {
  std::string_view name;      // display name
  std::string_view role_tag;  // short badge, empty for most
  std::string_view desc;      // the hint under the name
  bool recommended = false;
  bool primary = false;  // listed in the console's first group
};

// The row of exactly this id (no trimming, no case folding); none otherwise.
[[nodiscard]] std::optional<ClientMeta> client_catalog(std::string_view id);

}  // namespace halvane::assistants
