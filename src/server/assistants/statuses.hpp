#pragma once
// What the console is told about the assistants on this computer: the state
// of each one, the same list for a viewer who may not manage the computer,
// the text that asks an assistant to set itself up and this server's MCP
// address as the caller reached it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/socket_address.hpp"
#include "platform/environment.hpp"
#include "server/assistants/replies.hpp"
#include "server/assistants/skills.hpp"
#include "server/http/headers.hpp"

namespace halvane::assistants {

// The address a caller is given when nothing better is known.
inline constexpr std::string_view kDefaultMcpUrl = "http://127.0.0.1:8620/mcp";

// One ClientInfo per catalogue id, in order, for `home` and the validated
// `mcp_url`; `plugins` are the enabled plugin skills, each counted in every
// assistant's total. Never fails: what cannot be read counts as absent.
// Blocking (reads every assistant's files, looks for applications).
[[nodiscard]] std::vector<ClientInfo> client_statuses(
    const std::filesystem::path& home, std::string_view mcp_url,
    const std::vector<PluginSkill>& plugins,
    const quarn_platform::Environment& env = quarn_platform::Environment::process());

// Every catalogue assistant with nothing detected and only the set-up text
// offered; nothing on this computer is read.
[[nodiscard]] std::vector<ClientInfo> manual_client_list(std::string_view mcp_url,
                                                         std::uint64_t skills_total);

// The request an assistant is asked to carry out: its entry snippet for the
// file it keeps it in, between code fences. An id outside the catalogue gets
// the plain `mcpServers` entry.
[[nodiscard]] std::string manual_config_text(std::string_view id, std::string_view name,
                                             std::string_view mcp_url);

// "http://{Host}/mcp" for a printable Host without "/"; else the listening
// address (the unspecified ones as 127.0.0.1), else kDefaultMcpUrl.
[[nodiscard]] std::string mcp_url_from_request(
    const std::optional<quarn_core::net::SocketAddress>& listen, const http::HeaderMap& headers);

// The operating system and processor of this build joined by "-".
[[nodiscard]] std::string_view platform_name();

}  // namespace halvane::assistants
