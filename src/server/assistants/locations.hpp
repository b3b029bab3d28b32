#pragma once
// Where each assistant keeps its files, below the client home (the user's
// home unless QUARN_CLIENT_HOME names another), and its desktop application.
// The environment comes in as a getter so tests can give their own. Existence
// tests and application look-ups block: callers on a loop use run_blocking.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/environment.hpp"
#include "server/assistants/entry.hpp"

namespace halvane::assistants {

using quarn_platform::Environment;

// QUARN_CLIENT_HOME, HOME, USERPROFILE: the first that is set, valid text and
// not blank, trimmed. Else an internal error.
[[nodiscard]] quarn_core::Result<std::filesystem::path> client_home(
    const Environment& env = Environment::process());

// Whether `home` is the user's real home: HOME as stored (even empty), else
// USERPROFILE, compared component by component; false when neither is set.
[[nodiscard]] bool is_user_home(const std::filesystem::path& home,
                                const Environment& env = Environment::process());

// CODEX_HOME / KIMI_CODE_HOME trimmed, honoured only for the real home;
// else `<home>/.codex` / `<home>/.kimi-code`.
[[nodiscard]] std::filesystem::path codex_home(const std::filesystem::path& home,
                                               const Environment& env = Environment::process());
[[nodiscard]] std::filesystem::path kimi_home(const std::filesystem::path& home,
                                              const Environment& env = Environment::process());

// Trae CN's per-user folder: `~/.config/Trae CN` here (the desktop's
// configuration folder), `~/Library/Application Support/Trae CN` on macOS.
[[nodiscard]] std::filesystem::path app_support_dir(const std::filesystem::path& home);
[[nodiscard]] std::filesystem::path trae_mcp_path(const std::filesystem::path& home);

// The first existing regular file of `.codebuddy/.mcp.json`,
// `.codebuddy/mcp.json`, `.codebuddy.json`; else the first.
[[nodiscard]] std::filesystem::path codebuddy_paths(const std::filesystem::path& home);
// In `.config/opencode`, the first existing regular file of `opencode.jsonc`,
// `opencode.json`, `config.json`; else `opencode.json`.
[[nodiscard]] std::filesystem::path opencode_config_path(const std::filesystem::path& home);

// How the entry is kept in an assistant's configuration file.
enum class EntryShape {
  json_servers,  // a member of `mcpServers`, in the client's style
  codex_toml,    // the `[mcp_servers."halvane"]` table
  opencode,      // inside the `mcp` object
};

// A path whose presence shows that the assistant is there.
struct PresenceMark {
  std::filesystem::path path;
  bool regular_file = false;  // else a folder
};

struct ClientPlace {
  std::vector<PresenceMark> marks;  // any one suffices
  std::filesystem::path config_path;
  EntryShape shape = EntryShape::json_servers;
  McpEntryStyle style = McpEntryStyle::TypeUrl;  // for json_servers
  std::filesystem::path skills_dir;
  bool shared_skills = false;  // also uses `~/.agents/skills`
  // The file named in the manual-setup text: fixed, whatever file is chosen.
  std::string_view file_label;
};

// The places of a catalogue id under `home`; none for any other id. Reads
// OpenCode's candidate files to find the one holding the entry.
[[nodiscard]] std::optional<ClientPlace> client_place(std::string_view id,
                                                      const std::filesystem::path& home,
                                                      const Environment& env = Environment::process());

// The shared skills folder of the assistants marked shared_skills.
[[nodiscard]] std::filesystem::path shared_skills_dir(const std::filesystem::path& home);

// Whether the desktop application of that name is installed, looking in the
// client home's applications too when it is known.
[[nodiscard]] bool find_app_bundle(std::string_view name,
                                   const Environment& env = Environment::process());
// The first of the two names whose application is installed.
[[nodiscard]] std::optional<std::string> client_app_name(
    const std::pair<std::string_view, std::string_view>& candidates,
    const Environment& env = Environment::process());
[[nodiscard]] bool codex_desktop_installed(const Environment& env = Environment::process());
// Brings the application to the front; true when its opener exited with 0
// within its time limit.
[[nodiscard]] bool open_app(std::string_view name, const Environment& env = Environment::process());

}  // namespace halvane::assistants
