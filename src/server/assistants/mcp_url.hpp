#pragma once
// The MCP address written into an assistant's entry, and whether the skills
// folder the three sharing assistants have in common is still wanted.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/environment.hpp"

namespace halvane::assistants {

// Trimmed; refused (invalid input) when empty, holding white space or a
// control character, not starting with lower-case `http://` or `https://`,
// with no host after the scheme, with a user name or password before the
// host, or with a fragment. Trailing "/" dropped; `/mcp` appended
// when the address has no path.
[[nodiscard]] quarn_core::Result<std::string> validate_mcp_url(std::string_view text);

// Whether another of codex, claude and antigravity than `client_id` still has
// the `halvane` entry, whatever its URL. Blocking (reads their files).
[[nodiscard]] bool shared_skills_in_use(
    const std::filesystem::path& home, std::string_view client_id, std::string_view server_url,
    const quarn_platform::Environment& env = quarn_platform::Environment::process());

}  // namespace halvane::assistants
