// What enabled plugins offer beside their tools: presets, drivers, skills.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "plugins/host/plugin_records.hpp"
#include "plugins/store/folder_check.hpp"

namespace quarn_plugins::host {
namespace {

// The entry with its trailing separators removed, then its last component.
std::string skill_name(std::string_view entry) {
  while (!entry.empty() && (entry.back() == '/' || entry.back() == '\\')) entry.remove_suffix(1);
  // Both separators count on every platform: "skills/report/" is trimmed to "skills/report" and
  // gives "report", and so does "skills\report". An entry without a separator stays whole, and one
  // made of separators alone gives an empty name.
  const auto cut = entry.find_last_of("/\\");
  if (cut != std::string_view::npos) entry.remove_prefix(cut + 1);
  return std::string(entry);
}

}  // namespace

// The settings are fetched once, before the loop, so that all records are judged by the same copy.
std::vector<AskItem> PluginRecords::ask_items() {
  const auto settings = settings_now();
  std::vector<AskItem> out;
  for (const auto& record : all_rts()) {
    const auto& m = record->manifest();
    // A record without a readable manifest offers nothing, even when its setting says enabled.
    if (!m || !store::enabled_in(*settings, record->id())) continue;
    for (const auto& a : m->provides.ask)
      out.push_back({record->id(), m->name, a.title, a.sub, a.prompt});
  }
  return out;
}

std::vector<EnabledDriver> PluginRecords::enabled_drivers() {
  const auto settings = settings_now();
  std::vector<EnabledDriver> out;
  for (const auto& record : all_rts()) {
    const auto& m = record->manifest();
    if (!m || !m->provides.driver || !store::enabled_in(*settings, record->id())) continue;
    out.push_back({record->id(), m->name, *m->provides.driver});
  }
  return out;
}

// An unknown id, an unreadable manifest, a plugin without a driver and a disabled plugin all give
// none; the caller cannot tell them apart.
std::optional<NamedDriver> PluginRecords::driver_spec(std::string_view plugin_id) {
  const auto record = rt(plugin_id);
  if (!record) return std::nullopt;
  const auto& m = record->manifest();
  if (!m || !m->provides.driver || !store::enabled_in(*settings_now(), plugin_id))
    return std::nullopt;
  return NamedDriver{m->name, *m->provides.driver};
}

// Reads the settings and the plugins folder itself instead of asking PluginRecords, so it needs no
// host and does not see the records in memory.
std::vector<PluginSkill> enabled_skills(const store::PluginPaths& paths) {
  const store::Settings settings = store::load_settings(paths);
  std::vector<PluginSkill> out;
  for (const auto& found : store::installed(paths)) {
    const auto* m = std::get_if<manifest::Manifest>(&found.manifest);
    if (!m || !store::enabled_in(settings, found.id)) continue;
    for (const auto& entry : m->skills) {
      const std::filesystem::path dir = found.dir / entry;
      std::error_code ec;
      // With the error code, a missing or unreadable folder does not throw; the entry is skipped
      // and the others still count.
      if (!std::filesystem::is_regular_file(dir / "SKILL.md", ec)) continue;
      out.push_back({found.id, skill_name(entry), dir});
    }
  }
  return out;
}

}  // namespace quarn_plugins::host
