/*
 * Reads, changes and replaces the plugin settings file. Loading and saving judge its content by
 * the same decode, so content that loads as empty settings is also what a save first copies aside.
 * update_settings runs load, change and save in that order under a mutex per folder; load_settings
 * and save_settings take no lock themselves.
 */
#include "plugins/store/settings.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/fs/read_file.hpp"
#include "core/fs/unreadable_copy.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "core/os/os_error.hpp"
#include "core/record/read.hpp"
#include "core/record/write.hpp"
#include "core/text/path_text.hpp"
#include "core/text/utf8.hpp"

namespace quarn_plugins::store {

namespace {

namespace fs = std::filesystem;

// None for bytes that do not parse, which save_settings must tell apart from a valid file without
// plugins: only the former is copied before it is replaced.
std::optional<Settings> decode(const std::string& bytes) {
  if (!quarn_core::text::is_valid_utf8(bytes)) return std::nullopt;
  auto settings = quarn_core::record::from_text<Settings>(bytes);
  if (!settings) return std::nullopt;
  return std::move(*settings);
}

// One mutex per plugins folder, by its canonical path, for the whole process:
// two spellings of one folder share it.
std::mutex& settings_lock(const fs::path& plugins_dir) {
  // Guards the map alone and is released on return, so work in one plugins folder does not wait
  // for another.
  static std::mutex map_lock;
  static std::map<fs::path, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(plugins_dir, ec);
  // The fallback folds "." and ".." by text only and does not resolve links.
  if (ec) key = fs::absolute(plugins_dir, ec).lexically_normal();
  const std::lock_guard guard(map_lock);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  // Entries are never erased, so the reference stays valid after map_lock is released and while
  // other folders are added.
  return *slot;
}

}  // namespace

bool enabled_in(const Settings& settings, std::string_view id) {
  const auto it = settings.plugins.find(std::string(id));
  return it == settings.plugins.end() || it->second.enabled;
}

Settings load_settings(const PluginPaths& paths) {
  const auto bytes = quarn_core::fs::read_whole_file(paths.settings_file());
  if (!bytes) return {};
  return decode(*bytes).value_or(Settings{});
}

quarn_core::Status save_settings(const PluginPaths& paths, const Settings& settings) {
  std::error_code ec;
  fs::create_directories(paths.plugins_dir, ec);
  if (ec) return std::unexpected(quarn_core::os::error(ec.value()));

  const fs::path file = paths.settings_file();
  const std::string file_text = quarn_core::text::path_text(file);
  // Choices in a file that no longer reads are kept before this save
  // replaces them with what the readers saw (nothing).
  if (const auto old = quarn_core::fs::read_whole_file(file); old && !decode(*old)) {
    auto kept = quarn_core::fs::keep_unreadable_copy(file, *paths.clock, kLogTarget, paths.warn);
    // Without the copy the save stops before its write, which would replace those choices.
    if (!kept)
      return std::unexpected(
          std::move(kept.error()).context(fmt::format("写插件设置失败：{}", file_text)));
  }

  auto written =
      quarn_core::fs::write_file_atomic(file, quarn_core::record::to_pretty(settings), true);
  if (!written)
    return std::unexpected(
        std::move(written.error()).context(fmt::format("写插件设置失败：{}", file_text)));
  return {};
}

quarn_core::Status update_settings(const PluginPaths& paths,
                                   const std::function<void(Settings&)>& change) {
  std::error_code ec;
  // Comes before the lock lookup because weakly_canonical resolves links only in the part of a
  // path that exists; the lock's key should not change once the folder appears.
  fs::create_directories(paths.plugins_dir, ec);
  if (ec) return std::unexpected(quarn_core::os::error(ec.value()));
  const std::lock_guard guard(settings_lock(paths.plugins_dir));
  Settings settings = load_settings(paths);
  // Runs with the mutex held, which is not recursive: `change` must not call update_settings for
  // the same folder.
  change(settings);
  return save_settings(paths, settings);
}

}  // namespace quarn_plugins::store
