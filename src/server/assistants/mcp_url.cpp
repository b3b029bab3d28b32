/*
 * Normalises the MCP address before it is stored, and tells whether the shared skills folder still
 * has a user. Validation works on views of the trimmed text, rejecting step by step, and makes a
 * string only once the checks have passed. The sharing test reads the configuration of each
 * sharing assistant except the one named and stops at the first entry found.
 */
#include "server/assistants/mcp_url.hpp"

#include <cstdint>

#include "core/text/white_space.hpp"
#include "server/assistants/codex_toml.hpp"
#include "server/assistants/json_config.hpp"
#include "server/assistants/locations.hpp"

namespace halvane::assistants {

namespace {

using quarn_core::ErrorKind;

// C0, DEL and C1 (U+0080..U+009F, encoded C2 80..C2 9F).
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed; without the cast a byte such as 0xC2 would be negative and pass
    // for a control character below 0x20.
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size() && static_cast<std::uint8_t>(s[i + 1]) <= 0x9F &&
        static_cast<std::uint8_t>(s[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

}  // namespace

quarn_core::Result<std::string> validate_mcp_url(std::string_view text) {
  const auto url = quarn_core::text::trim(text);
  if (url.empty()) return quarn_core::fail(ErrorKind::invalid_input, "MCP 地址不能为空");
  if (quarn_core::text::contains_white_space(url) || has_control_character(url))
    return quarn_core::fail(ErrorKind::invalid_input, "MCP 地址包含非法空白或控制字符");
  std::string_view rest;
  if (url.starts_with("http://"))
    rest = url.substr(7);
  else if (url.starts_with("https://"))
    rest = url.substr(8);
  else
    return quarn_core::fail(ErrorKind::invalid_input, "MCP 地址必须以 http:// 或 https:// 开头");
  if (rest.empty() || rest.front() == '/')
    return quarn_core::fail(ErrorKind::invalid_input, "MCP 地址缺少主机名");
  // A name and pass phrase would be written into the assistant's file in the
  // clear, and an assistant drops a fragment before it connects.
  if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos)
    return quarn_core::fail(ErrorKind::invalid_input, "MCP 地址不能带用户名或密码");
  if (url.find('#') != std::string_view::npos)
    return quarn_core::fail(ErrorKind::invalid_input, "MCP 地址不能带 # 片段");
  std::string out(url);
  while (out.ends_with('/')) out.pop_back();
  const auto scheme_end = url.size() - rest.size();
  if (out.find('/', scheme_end) == std::string::npos) out.append("/mcp");
  return out;
}

// These three are the assistants client_place marks as shared, with the same files and entry
// styles; a change there must be repeated here. An id outside the three excludes none of them.
bool shared_skills_in_use(const std::filesystem::path& home, std::string_view client_id,
                          std::string_view server_url, const quarn_platform::Environment& env) {
  if (client_id != "codex" && toml_entry_state(codex_home(home, env) / "config.toml", server_url).installed)
    return true;
  if (client_id != "claude" &&
      json_entry_state(home / ".claude.json", server_url, McpEntryStyle::TypeUrl).installed)
    return true;
  if (client_id != "antigravity" &&
      json_entry_state(home / ".gemini/config/mcp_config.json", server_url, McpEntryStyle::ServerUrl)
          .installed)
    return true;
  return false;
}

}  // namespace halvane::assistants
