#pragma once
// Connecting an assistant to this server's MCP endpoint, or disconnecting
// it: its configuration entry (after a backup copy) and its skill folders,
// then the state of every assistant. Touches only that assistant's files and
// the shared skills folder. Blocking (files): callers on a loop use
// run_blocking, the server under the project lock so two changes never meet.

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/environment.hpp"
#include "server/assistants/replies.hpp"
#include "server/assistants/skills.hpp"

namespace halvane::assistants {

// What an install sees beyond its arguments.
struct InstallContext {
  // The enabled plugin skills: synced with the built-ins and counted in the
  // message (empty when no plugin data location is set).
  std::vector<PluginSkill> plugins;
  quarn_platform::Environment env = quarn_platform::Environment::process();
  const quarn_core::Clock* clock = &quarn_core::system_clock();
};

// `client` is trimmed and ASCII-lower-cased; connecting validates `mcp_url`,
// disconnecting only trims it. An unknown id or a bad URL changes nothing; a
// failure of the skill folders keeps the configuration change made before it.
[[nodiscard]] quarn_core::Result<ClientActionResult> install_client(
    const std::filesystem::path& home, std::string_view client, std::string_view mcp_url,
    bool uninstall, const InstallContext& context);

// The same with this process's plugin skills and environment.
[[nodiscard]] quarn_core::Result<ClientActionResult> install_client(
    const std::filesystem::path& home, std::string_view client, std::string_view mcp_url,
    bool uninstall);

}  // namespace halvane::assistants
