#pragma once
// Assistants' JSON configuration files, which may carry comments and trailing
// commas: reading the `halvane` entry, and adding, replacing or removing it.
// A file that does not read as a JSON object, or whose server table is not an
// object, is refused and left untouched; a change is made only after a
// backup copy of the file, and the new file (every object's keys in byte
// order, two-space pretty form) replaces it in one rename, readable by its
// owner only. Blocking: callers on a loop use run_blocking.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "server/assistants/entry.hpp"

namespace halvane::assistants {

// The text without `//` and `/* */` comments (outside double-quoted strings)
// and without a comma that only white space separates from a `]` or `}`.
// Used for parsing only; a file is never written back in this form.
[[nodiscard]] std::string strip_json_comments(std::string_view text);

// Adds (replaces whole) or removes `mcpServers.halvane`. The result is the
// backup copy's path, none when nothing existed to copy or a removal found
// no entry (then nothing is written). `url` is unused when removing.
[[nodiscard]] quarn_core::Result<std::optional<std::filesystem::path>> update_json_config(
    const std::filesystem::path& path, std::string_view url, McpEntryStyle style, bool remove,
    const quarn_core::Clock& clock = quarn_core::system_clock());

// The same for OpenCode's `mcp` object: nested under `mcp.servers` when that
// is an object or the file has `providers`, else flat under `mcp` with
// `enabled`. The entry is first taken out of both places, so it moves cleanly.
[[nodiscard]] quarn_core::Result<std::optional<std::filesystem::path>> update_opencode_config(
    const std::filesystem::path& path, std::string_view url, bool remove,
    const quarn_core::Clock& clock = quarn_core::system_clock());

// The entry of `mcpServers`; any problem with the file reads as no entry.
[[nodiscard]] McpEntryState json_entry_state(const std::filesystem::path& path,
                                             std::string_view server_url, McpEntryStyle style);

// OpenCode's entry URL (flat first, then nested): its `url` string, empty
// when it has none; none without an entry or with any problem of the file.
[[nodiscard]] std::optional<std::string> servers_entry_state(const std::filesystem::path& path);

}  // namespace halvane::assistants
