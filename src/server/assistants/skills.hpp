#pragma once
// The skill folders an assistant reads as working instructions:
// `<skills folder>/<name>/SKILL.md`. The server writes three built-in skills
// under fixed names and copies the skills of enabled plugins, marking each
// copy with a `.halvane-plugin` file that holds the plugin's id. A folder of
// a built-in's name is the server's; any other folder without the marker is
// the user's and never touched. Blocking (files): callers on a loop use
// run_blocking.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "plugins/host/plugin_host.hpp"

namespace halvane::assistants {

inline constexpr std::string_view kPluginSkillMarker = ".halvane-plugin";

struct BuiltinSkill {
  std::string_view name;  // folder and front-matter name
  std::string_view text;  // the whole SKILL.md
};

// In the order they are installed.
[[nodiscard]] const std::array<BuiltinSkill, 3>& builtin_skills();

using quarn_plugins::host::PluginSkill;

// The skills of the enabled plugins under this data directory, each checked
// first: its name must be a plain skill name (lower-case letters, digits and
// "-", not starting with "halvane") and its folder, links resolved, must lie
// inside its plugin's folder. Any other is left out with a warning in
// `warnings`. None without a data directory.
struct PluginSkillList {
  std::vector<PluginSkill> skills;
  std::vector<std::string> warnings;
};
[[nodiscard]] PluginSkillList checked_plugin_skills(
    const std::optional<std::filesystem::path>& data_dir);

// The plugin data location of this process: the running server's data
// directory, none in a command-line run. The skills found there, with the
// warnings logged.
[[nodiscard]] std::optional<std::filesystem::path> plugin_data_location();
[[nodiscard]] std::vector<PluginSkill> enabled_plugin_skills();

struct SkillsState {
  std::uint64_t installed = 0;
  std::uint64_t up_to_date = 0;

  friend bool operator==(const SkillsState&, const SkillsState&) = default;
};

// Install (uninstall false): the built-ins written afresh (one already
// holding exactly its text is left as it is, and still counts), marker folders of
// skills no longer enabled removed, each plugin skill copied again with its
// marker unless a user's folder holds its name. Uninstall: the built-in
// folders and every marker folder removed. The result counts the folders
// written or removed; the first failure ends the run.
[[nodiscard]] quarn_core::Result<std::uint64_t> sync_skills(
    const std::filesystem::path& folder, bool uninstall, const std::vector<PluginSkill>& plugins);

// Present and current skills: the built-ins against their text, the plugin
// skills against their plugin's own SKILL.md. Never fails.
[[nodiscard]] SkillsState skills_state(const std::filesystem::path& folder,
                                       const std::vector<PluginSkill>& plugins);

// Regular files and folders of `from` into `to` (created with its parents);
// links and other kinds skipped. The first failure ends it, keeping what was
// copied.
[[nodiscard]] quarn_core::Status copy_dir_tree(const std::filesystem::path& from,
                                               const std::filesystem::path& to);

}  // namespace halvane::assistants
