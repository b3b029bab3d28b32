/*
 * Installs, removes and checks the skill folders of one assistant. enabled_plugin_skills finds the
 * data directory and returns the plugin skills whose name and folder pass the checks; sync_skills
 * and skills_state take such a list, the first to write or clear the folders, the second to
 * compare them with their sources. No state is held in memory between calls: the marker file on
 * disk tells a copied plugin skill from a user's folder, so it is looked for before a plugin
 * skill's folder is deleted.
 */
#include "server/assistants/skills.hpp"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

#include "core/fs/write_file_atomic.hpp"
#include "plugins/store/paths.hpp"
#include "server/data_dir_cell.hpp"
#include "server/logging/init.hpp"
#include "server/os/read_file.hpp"
#include "server/text/path_text.hpp"

// The skill documents, compiled in from skill_docs/*.md.
namespace halvane::assistants::skill_docs {
std::string_view modeling_document();
std::string_view governance_document();
std::string_view plugin_dev_document();
}  // namespace halvane::assistants::skill_docs

namespace halvane::assistants {

namespace fs = std::filesystem;

namespace {

// A missing path, a folder and a failed read all come back as nullopt, so callers treat them
// alike. The type is asked first so that a folder or a pipe is not opened; a link to a regular
// file is followed and read.
std::optional<std::string> regular_file_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto text = os::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// symlink_status looks at the entry itself, so a link to a folder answers true here, while a real
// folder or a missing path answers false.
bool is_link_or_file(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  return !ec && (fs::is_symlink(st) || fs::is_regular_file(st));
}

bool has_marker(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / kPluginSkillMarker, ec);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The entries of the folder that carry the marker, by name; none when it
// cannot be listed.
std::vector<fs::path> marker_folders(const fs::path& folder) {
  // The matches are gathered before the caller deletes anything, so no folder is removed while the
  // listing is still being walked.
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (has_marker(it->path())) out.push_back(it->path());
  return out;
}

quarn_core::Error io_error(const std::error_code& ec, std::string message) {
  return quarn_core::Error(ec.message()).context(std::move(message));
}

// The name a plugin skill may be installed under in an assistant's folder.
bool plain_skill_name(std::string_view name) {
  // The name becomes one path component below the assistant's folder: refusing "/" and "." keeps
  // it a direct child, and refusing the "halvane" prefix keeps it off the built-ins' folders.
  // "my-skill2" passes; "My_skill" fails at its first letter.
  if (name.empty() || name.starts_with("halvane")) return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Whether `inner`, links resolved, is `outer` or below it.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  // canonical needs the path to exist, so a missing one counts as outside.
  std::error_code ec;
  const fs::path real_outer = fs::canonical(outer, ec);
  if (ec) return false;
  const fs::path real_inner = fs::canonical(inner, ec);
  if (ec) return false;
  // Comparing component by component, not as text, keeps /p/ab from passing as below /p/a, since
  // "ab" and "a" differ. If inner runs out first, it lies above outer.
  auto o = real_outer.begin();
  auto i = real_inner.begin();
  for (; o != real_outer.end(); ++o, ++i)
    if (i == real_inner.end() || *i != *o) return false;
  return true;
}

}  // namespace

const std::array<BuiltinSkill, 3>& builtin_skills() {
  static const std::array<BuiltinSkill, 3> kSkills = {
      BuiltinSkill{"halvane-modeling", skill_docs::modeling_document()},
      BuiltinSkill{"halvane-governance", skill_docs::governance_document()},
      BuiltinSkill{"halvane-plugin-dev", skill_docs::plugin_dev_document()},
  };
  return kSkills;
}

PluginSkillList checked_plugin_skills(const std::optional<fs::path>& data_dir) {
  PluginSkillList out;
  if (!data_dir) return out;
  const auto paths = quarn_plugins::store::PluginPaths::from_data_dir(*data_dir);
  for (auto& skill : quarn_plugins::host::enabled_skills(paths)) {
    // A manifest edited after install may point anywhere: its plugin's folder
    // is the first component of the skill's path below the plugins folder.
    const fs::path rel = skill.dir.lexically_relative(paths.plugins_dir);
    // For plugins/foo/skills/x the relative path is foo/skills/x and the folder to stay in is
    // plugins/foo. The lexical test turns away paths that start outside the plugins folder;
    // lies_inside then catches links and later ".." parts that lead out.
    const bool inside = !rel.empty() && *rel.begin() != ".." &&
                        lies_inside(skill.dir, paths.plugins_dir / *rel.begin());
    if (!plain_skill_name(skill.name) || !inside) {
      out.warnings.push_back(fmt::format("插件 {} 的技能路径「{}」不在插件目录里，已跳过",
                                         skill.plugin_id, text::path_text(skill.dir)));
      continue;
    }
    out.skills.push_back(std::move(skill));
  }
  return out;
}

std::optional<fs::path> plugin_data_location() {
  if (const fs::path* dir = DATA_DIR.get()) return *dir;
  return std::nullopt;
}

std::vector<PluginSkill> enabled_plugin_skills() {
  auto list = checked_plugin_skills(plugin_data_location());
  for (const auto& warning : list.warnings) logging::logger("halvane::clients").warn("{}", warning);
  // A member of a local is not moved by a plain return; without std::move the vector would be
  // copied.
  return std::move(list.skills);
}

quarn_core::Status copy_dir_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(quarn_core::Error(ec.message()));
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(quarn_core::Error(ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(quarn_core::Error(ec.message()));
    // The entry's own type is taken, so a link to a folder is not entered and a cycle of links
    // cannot make the recursion endless.
    const auto st = it->symlink_status(ec);
    if (ec) return std::unexpected(quarn_core::Error(ec.message()));
    const fs::path target = to / it->path().filename();
    if (fs::is_regular_file(st)) {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(quarn_core::Error(ec.message()));
    } else if (fs::is_directory(st)) {
      if (auto copied = copy_dir_tree(it->path(), target); !copied) return copied;
    }
  }
  // A failed increment turns the iterator into the end one, so the loop stops as if it had
  // finished; this check tells the two apart.
  if (ec) return std::unexpected(quarn_core::Error(ec.message()));
  return {};
}

namespace {

// A built-in already on disk exactly as it would be written: rewriting it
// costs two flushes per file on every connect and changes nothing.
bool holds_exactly(const fs::path& file, std::string_view text) {
  // symlink_status refuses a SKILL.md that is itself a link even when its target holds the right
  // text, so install goes on to the write.
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
  const auto on_disk = regular_file_text(file);
  return on_disk && *on_disk == text;
}

// Runs in three passes: the built-ins, the marked folders whose name is not in `plugins`, then the
// fresh copies. Names are joined to the folder as they are, so `plugins` should come from
// checked_plugin_skills. With two plugins enabled and one stale copy the result is 3 + 1 + 2 = 6.
quarn_core::Result<std::uint64_t> install(const fs::path& folder,
                                          const std::vector<PluginSkill>& plugins) {
  std::uint64_t count = 0;
  for (const auto& skill : builtin_skills()) {
    const fs::path dir = folder / skill.name;
    // create_directories would accept a link to a folder, and SKILL.md would then land in the
    // link's target. remove takes the link, not what it points to.
    if (is_link_or_file(dir)) {
      std::error_code ignored;
      fs::remove(dir, ignored);
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(io_error(ec, fmt::format("创建技能目录失败：{}", text::path_text(dir))));
    if (!holds_exactly(dir / "SKILL.md", skill.text))
      if (auto written = quarn_core::fs::write_file_atomic(dir / "SKILL.md", skill.text, true);
          !written)
        return std::unexpected(std::move(written.error()));
    ++count;
  }
  for (const auto& dir : marker_folders(folder)) {
    const std::string name = dir.filename().string();
    bool enabled = false;
    for (const auto& p : plugins) enabled = enabled || p.name == name;
    if (enabled) continue;
    remove_quietly(dir);
    ++count;
  }
  for (const auto& skill : plugins) {
    const fs::path target = folder / skill.name;
    // symlink_status counts a dangling link as existing, so that is left alone too.
    std::error_code ec;
    // A folder of that name without the marker is the user's own.
    if (fs::exists(fs::symlink_status(target, ec)) && !has_marker(target)) continue;
    // Starting from nothing keeps files the plugin has since dropped from lingering in the copy.
    remove_quietly(target);
    if (auto copied = copy_dir_tree(skill.dir, target); !copied)
      return std::unexpected(
          std::move(copied.error()).context(fmt::format("同步插件技能失败：{}", skill.name)));
    // The marker lets a later sync replace or remove this copy; without it the folder would count
    // as the user's.
    std::ofstream marker(target / kPluginSkillMarker, std::ios::binary | std::ios::trunc);
    marker << skill.plugin_id;
    // close flushes the buffer, so the check after it also sees a write that fails only at that
    // point.
    marker.close();
    if (!marker)
      return std::unexpected(quarn_core::Error(
          fmt::format("写入技能标记失败：{}", text::path_text(target / kPluginSkillMarker))));
    ++count;
  }
  return count;
}

quarn_core::Result<std::uint64_t> uninstall(const fs::path& folder) {
  std::uint64_t count = 0;
  for (const auto& skill : builtin_skills()) {
    const fs::path dir = folder / skill.name;
    std::error_code ec;
    const auto link = fs::symlink_status(dir, ec);
    if (!fs::exists(link)) continue;
    if (fs::is_symlink(link) || !fs::is_directory(fs::status(dir, ec))) {
      std::error_code ignored;
      fs::remove(dir, ignored);
    } else {
      fs::remove_all(dir, ec);
      if (ec)
        return std::unexpected(io_error(ec, fmt::format("移除技能目录失败：{}", text::path_text(dir))));
    }
    ++count;
  }
  // No plugin list is consulted, so copies of plugins disabled in the meantime go as well.
  for (const auto& dir : marker_folders(folder)) {
    remove_quietly(dir);
    ++count;
  }
  return count;
}

}  // namespace

quarn_core::Result<std::uint64_t> sync_skills(const fs::path& folder, bool uninstall_flag,
                                              const std::vector<PluginSkill>& plugins) {
  return uninstall_flag ? uninstall(folder) : install(folder, plugins);
}

// A skill counts in up_to_date only after it counted in installed, so the first cannot exceed the
// second. Three built-ins present, one of them edited, plus one current plugin skill give
// installed 4 and up_to_date 3.
SkillsState skills_state(const fs::path& folder, const std::vector<PluginSkill>& plugins) {
  SkillsState state;
  for (const auto& skill : builtin_skills()) {
    const auto text = regular_file_text(folder / skill.name / "SKILL.md");
    if (!text) continue;
    ++state.installed;
    if (*text == skill.text) ++state.up_to_date;
  }
  for (const auto& skill : plugins) {
    const auto text = regular_file_text(folder / skill.name / "SKILL.md");
    if (!text) continue;
    ++state.installed;
    const auto own = regular_file_text(skill.dir / "SKILL.md");
    if (own && *own == *text) ++state.up_to_date;
  }
  return state;
}

}  // namespace halvane::assistants
