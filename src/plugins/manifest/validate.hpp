#pragma once
// The content rules a read manifest must pass before its plugin may be
// installed: ids, names, versions, paths inside the plugin folder, the program
// entry, tool and skill names, presets, data access, the page and the driver,
// and the read-only rule that no tool may write to a device. Problems come
// back as two ordered lists; the check itself never fails.

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/manifest/manifest.hpp"

namespace quarn_plugins::manifest {

// Limits, counted in characters (Unicode scalar values), not bytes.
inline constexpr std::size_t kMaxPluginIdChars = 24;
inline constexpr std::size_t kMaxToolNameChars = 30;
inline constexpr std::size_t kMaxNameChars = 30;
inline constexpr std::size_t kMaxForeignNameChars = 80;
inline constexpr std::size_t kMaxDescriptionChars = 200;
inline constexpr std::size_t kMaxAskPresets = 6;
inline constexpr std::size_t kMaxPresetTitleChars = 16;
inline constexpr std::size_t kMaxPresetSubChars = 40;
inline constexpr std::size_t kMaxPresetPromptChars = 2000;

// What a plugin may ask to read from the host, exact and case-sensitive.
inline constexpr std::array<std::string_view, 4> kDataAccessWords = {"history", "alarms", "tags",
                                                                     "oee"};
inline constexpr std::string_view kDataAccessWordsText = "history / alarms / tags / oee";

// Top folders of a plugin that install does not copy or does not open to a
// page; compared with a path's first component, exact.
inline constexpr std::array<std::string_view, 6> kUncopiedFolders = {
    ".git", "state", ".venv", "target", ".DS_Store", "__pycache__"};

// Words inside a tool name that mean a write to a device, tried in this order.
inline constexpr std::array<std::string_view, 16> kDeviceWriteWords = {
    "write_tag",      "write_value",  "write_var",   "write_point", "write_plc", "write_device",
    "write_register", "write_coil",   "set_tag",     "set_value",   "set_point", "setpoint",
    "plc_write",      "device_write", "force_value", "force_tag"};

// 2-24 characters of a-z, 0-9 and "-", starting with a letter, no "--", not
// ending in "-".
[[nodiscard]] bool is_valid_plugin_id(std::string_view text);

// 2-30 characters of a-z, 0-9 and "_", starting with a letter, no "__".
[[nodiscard]] bool is_valid_tool_name(std::string_view text);

// Three non-empty digit parts before any "-" or "+" suffix; nothing trimmed.
[[nodiscard]] bool is_three_part_version(std::string_view text);

// Any of the device-write words inside the ASCII-lower-cased name; no word
// boundaries, so "reset_tag" counts.
[[nodiscard]] bool looks_like_device_write(std::string_view tool_name);

// The problems of a SKILL.md's leading `---` block against its folder name:
// none, the one opening or closing problem, or a name and a description one.
[[nodiscard]] std::vector<std::string> check_skill_frontmatter(std::string_view text,
                                                               std::string_view folder_name);

struct ValidationReport {
  std::vector<std::string> errors;  // any one blocks installation
  std::vector<std::string> warnings;

  friend bool operator==(const ValidationReport&, const ValidationReport&) = default;
};

// Every rule runs, in a fixed order, each appending its messages. Reads the
// plugin folder (file status and each skill's SKILL.md): not on a loop.
// `app_version` is the running program's, for `min_app_version`.
[[nodiscard]] ValidationReport validate_manifest(const Manifest& manifest,
                                                 const std::filesystem::path& folder,
                                                 std::string_view app_version);

}  // namespace quarn_plugins::manifest
