/*
 * Keeps a bounded list of folders in one file under the plugins folder. Reading and changing both
 * take the list's lock and go through read_list, which decodes the file or builds a first list
 * from the plugin settings. Changes are callbacks run by update, which saves only after the
 * callback succeeds. The lock is a plain std::mutex, so code running under it must use read_list
 * and save_local_dirs; calling local_dirs or update there would lock the same mutex twice.
 */
#include "plugins/registry/local_dirs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/fs/read_file.hpp"
#include "core/fs/unreadable_copy.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "core/os/os_error.hpp"
#include "core/record/read.hpp"
#include "core/record/write.hpp"
#include "core/text/path_text.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "platform/user_paths.hpp"
#include "plugins/registry/list_lock.hpp"
#include "plugins/store/settings.hpp"

namespace quarn_plugins::registry {

namespace {

namespace fs = std::filesystem;
using quarn_core::ErrorKind;
using store::PluginPaths;

constexpr std::string_view kFileName = ".local-sources.json";

fs::path list_file(const PluginPaths& paths) { return paths.plugins_dir / kFileName; }

// Keeps nullopt apart from an empty list: save_local_dirs copies the old file aside only on
// nullopt.
std::optional<std::vector<std::string>> decode_dirs(const std::string& bytes) {
  if (!quarn_core::text::is_valid_utf8(bytes)) return std::nullopt;
  auto list = quarn_core::record::from_text<std::vector<std::string>>(bytes);
  if (!list) return std::nullopt;
  return std::move(*list);
}

// fs::canonical needs an existing path and follows symbolic links, so nullopt also covers a
// missing folder, and two results can be compared as they are.
std::optional<fs::path> resolved_path(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// `inner` equals `outer` or lies below it, compared component by component.
bool inside(const fs::path& inner, const fs::path& outer) {
  // Whole components are compared because a text prefix would mislead: "/a/bc" starts with "/a/b"
  // but is not inside it, as "bc" differs from "b".
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::unexpected<quarn_core::Error> refuse_dir(std::string message) {
  return quarn_core::fail(ErrorKind::invalid_input, std::move(message));
}

// Takes the parent of each plugin's source folder: a plugin from "/home/u/dev/foo" yields
// "/home/u/dev". Sources that are blank or are not an existing directory are passed over.
std::vector<std::string> seeded(const PluginPaths& paths) {
  const auto plugins = resolved_path(paths.plugins_dir);
  std::vector<std::string> out;
  for (const auto& [id, setting] : store::load_settings(paths).plugins) {
    const std::string_view source = quarn_core::text::trim(setting.source);
    if (source.empty()) continue;
    std::error_code ec;
    if (!fs::is_directory(fs::path(source), ec)) continue;
    const auto folder = resolved_path(fs::path(source));
    // The root directory is its own parent, so it has no surrounding folder to offer.
    if (!folder || !folder->has_parent_path() || folder->parent_path() == *folder) continue;
    const fs::path parent = folder->parent_path();
    if (plugins && inside(parent, *plugins)) continue;
    std::string text = quarn_core::text::path_text(parent);
    // Several plugins from one parent give a single entry, and once the cap is reached further
    // parents are dropped.
    if (out.size() >= kMaxLocalDirs || std::ranges::find(out, text) != out.end()) continue;
    out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> read_list(const PluginPaths& paths) {
  // Bytes that are not UTF-8 count as unreadable and lead to seeding, while valid text that does
  // not decode gives an empty list. A saved empty list also ends here, so forgetting the last
  // folder does not bring the seeded ones back.
  if (const auto bytes = quarn_core::fs::read_whole_file(list_file(paths));
      bytes && quarn_core::text::is_valid_utf8(*bytes))
    return decode_dirs(*bytes).value_or(std::vector<std::string>{});
  auto list = seeded(paths);
  // A failed save is ignored because the list in hand is still usable; without a readable file the
  // next call seeds again.
  if (!list.empty()) (void)save_local_dirs(paths, list);
  return list;
}

// Loads (seeding if need be), applies `change`, and saves when it succeeds,
// under the list's lock.
quarn_core::Status update(const PluginPaths& paths,
                          const std::function<quarn_core::Status(std::vector<std::string>&)>& change) {
  // Held from the read to the write, so that two changes at once cannot overwrite each other's
  // result.
  const std::lock_guard guard(list_lock(paths.plugins_dir, kFileName));
  auto list = read_list(paths);
  if (auto changed = change(list); !changed) return changed;
  return save_local_dirs(paths, list);
}

}  // namespace

std::vector<std::string> local_dirs(const PluginPaths& paths) {
  // Reading needs the lock as well, since read_list may write a seeded list.
  const std::lock_guard guard(list_lock(paths.plugins_dir, kFileName));
  return read_list(paths);
}

quarn_core::Status add_local_dir(const PluginPaths& paths, std::string_view text,
                                 const quarn_platform::Environment& env) {
  const std::string_view trimmed = quarn_core::text::trim(text);
  if (trimmed.empty()) return refuse_dir("请填文件夹路径");
  std::string typed(trimmed);
  // Only the plain "~" and "~/" forms are expanded. "~bob/x" passes through unchanged and is
  // refused below for lacking a leading slash.
  if (trimmed == "~" || trimmed.starts_with("~/")) {
    const auto home = quarn_platform::home_folder(env);
    if (!home) return refuse_dir("找不到用户目录，请填完整路径");
    // Both characters of "~/" are dropped, because joining a path with "/dev" would discard the
    // home folder, whereas "dev" is appended to it.
    typed = trimmed == "~" ? *home : quarn_core::text::path_text(fs::path(*home) / trimmed.substr(2));
  }
  if (!typed.starts_with('/')) return refuse_dir("请填完整路径（以 / 或盘符开头，也可以用 ~/）");
  const auto folder = resolved_path(fs::path(typed));
  if (!folder) return refuse_dir(fmt::format("文件夹不存在：{}", typed));
  const std::string folder_text = quarn_core::text::path_text(*folder);
  std::error_code ec;
  if (!fs::is_directory(*folder, ec))
    return refuse_dir(fmt::format("这不是文件夹：{}", folder_text));
  // Both sides are resolved first, so a link leading to the plugins folder is caught too. If the
  // plugins folder does not resolve, there is nothing to compare.
  if (const auto plugins = resolved_path(paths.plugins_dir);
      plugins && (inside(*folder, *plugins) || inside(*plugins, *folder)))
    return refuse_dir("不能扫 QUARN 自己的插件目录或它的上级目录");

  return update(paths, [&](std::vector<std::string>& list) -> quarn_core::Status {
    // The canonical text is compared, so another spelling of a listed folder counts as a
    // duplicate. This comes before the cap, so a full list still reports the duplicate.
    if (std::ranges::find(list, folder_text) != list.end())
      return refuse_dir("已经在扫这个文件夹了");
    if (list.size() >= kMaxLocalDirs)
      return refuse_dir(fmt::format("最多扫 {} 个文件夹，先「不再扫描」一个", kMaxLocalDirs));
    list.push_back(folder_text);
    return {};
  });
}

quarn_core::Status forget_local_dir(const PluginPaths& paths, std::string_view text) {
  return update(paths, [&](std::vector<std::string>& list) -> quarn_core::Status {
    // The text is matched without resolving it, which lets a folder that no longer exists be
    // removed.
    if (std::erase(list, text) == 0) return refuse_dir(fmt::format("没有在扫这个文件夹：{}", text));
    return {};
  });
}

void remember_local_dir(const PluginPaths& paths, const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  const auto resolved = resolved_path(folder);
  if (!resolved || resolved->parent_path() == *resolved) return;
  const fs::path parent = resolved->parent_path();
  if (const auto plugins = resolved_path(paths.plugins_dir); plugins && inside(parent, *plugins))
    return;
  const std::string text = quarn_core::text::path_text(parent);
  (void)update(paths, [&](std::vector<std::string>& list) -> quarn_core::Status {
    // The failure only makes update skip the save. A folder already listed keeps its place and
    // does not become the newest.
    if (std::ranges::find(list, text) != list.end())
      return quarn_core::fail("already listed");  // nothing to write
    // The newest folder always gets in.
    if (list.size() >= kMaxLocalDirs) list.erase(list.begin());
    // Appending keeps the oldest at the front: with ten entries the first is dropped and the new
    // folder becomes the tenth.
    list.push_back(text);
    return {};
  });
}

// Takes no lock itself; read_list and update call it with the list's lock held.
quarn_core::Status save_local_dirs(const PluginPaths& paths, const std::vector<std::string>& dirs) {
  std::error_code ec;
  fs::create_directories(paths.plugins_dir, ec);
  if (ec) return std::unexpected(quarn_core::os::error(ec.value()));
  const fs::path file = list_file(paths);
  // The copy has to succeed before the overwrite, otherwise the old content would be lost, so a
  // failed copy ends the save.
  if (const auto old = quarn_core::fs::read_whole_file(file); old && !decode_dirs(*old)) {
    auto kept =
        quarn_core::fs::keep_unreadable_copy(file, *paths.clock, store::kLogTarget, paths.warn);
    if (!kept) return std::unexpected(std::move(kept.error()));
  }
  auto written = quarn_core::fs::write_file_atomic(file, quarn_core::record::to_pretty(dirs), true);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace quarn_plugins::registry
