/*
 * Builds the list of plugins that can be installed or upgraded, from the cached indexes of enabled
 * sources and from plugin folders on this machine. Each candidate is first compared with the
 * installed versions, which drops those with nothing to offer, then merged into a list holding one
 * offer per id. Because a tie keeps the earlier offer, the order in which sources, folders and the
 * two lists are visited decides who wins. Entries that cannot be read or used are skipped without
 * an error, and sorting comes after merging.
 */
#include "plugins/registry/available.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <compare>
#include <filesystem>
#include <system_error>

#include "core/async/loop_thread.hpp"
#include "core/fs/read_file.hpp"
#include "core/text/path_text.hpp"
#include "plugins/manifest/manifest.hpp"
#include "plugins/manifest/parse.hpp"
#include "plugins/registry/address.hpp"
#include "plugins/registry/index.hpp"
#include "plugins/registry/local_dirs.hpp"

namespace quarn_plugins::registry {

namespace {

namespace fs = std::filesystem;
using manifest::version_cmp;

// `action` is a view, so it may only refer to text that outlives the struct, as the constants used
// in `decide` do; callers copy it into a string. `installed_version` is set for upgrades only.
struct Action {
  std::string_view action;
  std::optional<std::string> installed_version;
};

// Install when not installed, upgrade to a greater version, else not offered.
std::optional<Action> decide(const InstalledVersions& installed, std::string_view id,
                             std::string_view version) {
  const auto it = std::find_if(installed.begin(), installed.end(),
                               [&](const auto& pair) { return pair.first == id; });
  if (it == installed.end()) return Action{kActionInstall, std::nullopt};
  // With 1.2.0 installed, an offer of 1.3.0 is an upgrade, while 1.2.0 or 1.1.0 yields nothing and
  // the caller drops the entry.
  if (version_cmp(version, it->second) == std::strong_ordering::greater)
    return Action{kActionUpgrade, it->second};
  return std::nullopt;
}

// One offer per id: a later one replaces the listed one in place only with a
// greater version, so on equal versions the earlier stays.
void place(std::vector<AvailablePlugin>& list, AvailablePlugin item) {
  const auto it = std::find_if(list.begin(), list.end(),
                               [&](const AvailablePlugin& p) { return p.id == item.id; });
  if (it == list.end()) {
    list.push_back(std::move(item));
  } else if (version_cmp(item.version, it->version) == std::strong_ordering::greater) {
    *it = std::move(item);
  }
}

void sort_offers(std::vector<AvailablePlugin>& list) {
  // Upgrades come before installs, then names in ascending order. Being stable, the sort leaves
  // offers with the same action and name in the order they were merged.
  std::stable_sort(list.begin(), list.end(),
                   [](const AvailablePlugin& a, const AvailablePlugin& b) {
                     const bool a_up = a.action == kActionUpgrade;
                     const bool b_up = b.action == kActionUpgrade;
                     if (a_up != b_up) return a_up;
                     return a.name < b.name;  // bytes
                   });
}

// The count is clamped to the list's size, since an iterator moved past the end would be
// undefined.
std::vector<std::string> first_tags(const std::vector<std::string>& tags) {
  return {tags.begin(),
          tags.begin() + static_cast<std::ptrdiff_t>(std::min(tags.size(), kMaxListedTags))};
}

// The last component of the folder as text, or the whole path when it has
// none of its own ("/", or a path ending in a separator).
std::string folder_label(const fs::path& dir) {
  const fs::path last = dir.filename();
  return quarn_core::text::path_text(last.empty() ? dir : last);
}

// Adds the offers found in the direct subfolders of `dir` to `out`, which may already hold offers
// from earlier folders. A folder that cannot be opened adds nothing.
void scan_folder(const fs::path& dir, const InstalledVersions& installed,
                 std::string_view app_version, std::vector<AvailablePlugin>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const std::string source_name = fmt::format("本地 · {}", folder_label(dir));
  std::size_t seen = 0;
  for (; it != fs::directory_iterator() && seen < kMaxLocalEntries; it.increment(ec)) {
    if (ec) break;
    // Counted before any check, so plain files and folders without a manifest also use up the
    // limit. Directory order is unspecified, so in a larger folder which entries get looked at is
    // too.
    ++seen;
    const fs::path sub = dir / it->path().filename();
    std::error_code status_ec;
    // A failed status query also gives false, so a dangling link skips just this entry.
    if (!fs::is_directory(sub, status_ec)) continue;  // links followed
    const auto text = manifest::read_manifest_text(sub / "plugin.json");
    if (!text) continue;
    auto read = manifest::parse_manifest(*text);
    if (!read) continue;
    manifest::Manifest& m = *read;
    // Has to run before the id and version are moved out of the manifest below; the result keeps
    // its own copy of the installed version.
    const auto action = decide(installed, m.id, m.version);
    if (!action) continue;

    AvailablePlugin item;
    item.source_id = std::string(kLocalSourceId);
    item.source_name = source_name;
    item.id = std::move(m.id);
    item.name = std::move(m.name);
    item.description = std::move(m.description);
    item.version = std::move(m.version);
    item.tags = first_tags(m.tags);
    item.author = std::move(m.author);
    item.homepage = std::move(m.homepage);
    item.has_ui = m.ui.has_value();
    item.action = std::string(action->action);
    item.installed_version = action->installed_version;
    // A plugin needing a newer program stays in the list, carrying the reason: a minimum of 2.0.0
    // under program 1.9.0 fills `blocked`. Without a minimum the field is left as it was.
    if (m.min_app_version &&
        version_cmp(*m.min_app_version, app_version) == std::strong_ordering::greater)
      item.blocked = fmt::format("要本体 {} 以上（现在 {}）", *m.min_app_version, app_version);
    item.local_path = quarn_core::text::path_text(sub);
    place(out, std::move(item));
  }
}

}  // namespace

std::vector<AvailablePlugin> available(const store::PluginPaths& paths,
                                       const InstalledVersions& installed,
                                       const Surroundings& around) {
  quarn_core::assert_not_on_loop("plugin listing");
  std::vector<AvailablePlugin> out;
  // Source order matters: when two sources offer an id at the same version, the one loaded first
  // keeps its place.
  for (const Source& source : load_sources(paths, around)) {
    if (!source.enabled) continue;
    auto index = cached_index(paths, source.id);
    if (!index) continue;
    for (IndexEntry& entry : index->plugins) {
      if (entry_problem(entry)) continue;
      // Only success matters here, the resolved address is discarded. An entry whose package
      // address is refused is not offered at all.
      if (!resolve(source.url, entry.zip_url)) continue;
      const auto action = decide(installed, entry.id, entry.version);
      if (!action) continue;

      AvailablePlugin item;
      item.source_id = source.id;
      item.source_name = source.name;
      item.insecure = source.insecure;
      // A refused icon address costs the entry only its icon, unlike the package address above.
      if (entry.icon_url)
        if (auto icon = resolve(source.url, *entry.icon_url)) item.icon_url = std::move(icon->url);
      item.id = std::move(entry.id);
      item.name = std::move(entry.name);
      item.description = std::move(entry.description);
      item.version = std::move(entry.version);
      item.tags = first_tags(entry.tags);
      item.author = std::move(entry.author);
      item.homepage = manifest::web_homepage(std::move(entry.homepage));
      item.size = entry.size;
      item.has_ui = entry.has_ui;
      item.action = std::string(action->action);
      item.installed_version = action->installed_version;
      place(out, std::move(item));
    }
  }
  sort_offers(out);
  return out;
}

// The result is left unsorted, in the order folders and entries were visited; `all_available`
// sorts after merging.
std::vector<AvailablePlugin> local_available(const store::PluginPaths& paths,
                                             const InstalledVersions& installed,
                                             std::string_view app_version) {
  quarn_core::assert_not_on_loop("directory listing");
  std::vector<AvailablePlugin> out;
  for (const std::string& dir : local_dirs(paths)) scan_folder(dir, installed, app_version, out);
  return out;
}

// Local offers go in first, so they win ties: with 1.2.0 both in a local folder and in a source,
// the local one stays, while 1.3.0 from the source replaces it.
std::vector<AvailablePlugin> all_available(const store::PluginPaths& paths,
                                           const InstalledVersions& installed,
                                           std::string_view app_version,
                                           const Surroundings& around) {
  std::vector<AvailablePlugin> out = local_available(paths, installed, app_version);
  for (AvailablePlugin& item : available(paths, installed, around)) place(out, std::move(item));
  // Needed although the source offers arrive sorted: merging appends new ids behind the local ones
  // and replaces others in place.
  sort_offers(out);
  return out;
}

}  // namespace quarn_plugins::registry
