#pragma once
// What changes the installed plugins: install (or upgrade), rollback to the
// previous version, and uninstall into the trash. The layout kept below the
// plugins folder:
//   <id>/                     the installed copy, always with a state/ folder
//   <id>/state/               the plugin's own data; stays with the installed copy
//   .prev/<id>/               the previous version, at most one, without state/
//   .staging/install-<id>-…   working folders (staging_dir)
//   .staging/rollback-<id>-…
//   .trash/<id>-<%Y%m%d-%H%M%S>[-n]/current, …/prev   what an uninstall removed
//
// Each operation is a list of folder moves. The moves done so far are
// recorded; when a later move fails they are undone in reverse order, so a
// failed operation leaves the layout it found. An undo move that fails too
// stops the undo there and is added to the error as a further cause; the
// operation's staging folder is then kept for repair by hand. Callers keep two operations on one id
// apart (the store takes no lock); every call blocks on file work.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "plugins/manifest/manifest.hpp"
#include "plugins/store/move_dir.hpp"
#include "plugins/store/paths.hpp"

namespace quarn_plugins::store {

inline constexpr std::string_view kReinstallFromInstalled =
    "不能拿已安装的目录当来源重装，请指向你的开发目录或压缩包";
inline constexpr std::string_view kCopyFailed = "拷贝失败：{}";
inline constexpr std::string_view kPlaceFailed = "放入插件目录失败：{}";
inline constexpr std::string_view kNoPreviousVersion = "插件「{}」没有上一版可回退";
inline constexpr std::string_view kNotInstalled = "插件「{}」没有安装";

struct InstallOutcome {
  std::string id;
  std::string version;
  std::string dir;  // <plugins>/<id>, display form
  // The replaced copy's version; none on a fresh install or when its
  // plugin.json did not read.
  std::optional<std::string> previous_version;

  friend bool operator==(const InstallOutcome&, const InstallOutcome&) = default;
};

struct RollbackOutcome {
  std::string from_version;               // empty when the installed plugin.json did not read
  std::optional<std::string> to_version;  // as prev_version gives it

  friend bool operator==(const RollbackOutcome&, const RollbackOutcome&) = default;
};

// The reinstall guard alone: refuses (invalid_input, kReinstallFromInstalled)
// a `source` that is, or lies inside, the installed copy of `id`, links
// resolved; nothing installed passes. A caller that copies a source before
// installing the copy checks the original with it.
[[nodiscard]] quarn_core::Status refuse_installed_source(const PluginPaths& paths,
                                                         const std::filesystem::path& source,
                                                         std::string_view id);

// Installs the checked folder `source` (a staged root) with its checked
// manifest; `source_text` is written to the settings as it stands.
//  1. refuses a source that is, or lies inside, the installed copy
//     (refuse_installed_source) before anything is created;
//  2. lists the source (list_files) and copies every file, content and
//     permission bits, into a new "install-<id>" staging folder;
//  3. gives the run file 0755 more when it has no execute bit;
//  4. on an upgrade: moves <id>/state into the stage, the older .prev/<id>
//     into a holding folder beside the stage, and <id> to .prev/<id>;
//  5. creates <stage>/state when missing and moves the stage to <id>
//     (kPlaceFailed with the move's whole error);
//  6. deletes the holding folder; from here nothing is undone;
//  7. updates the settings entry (new entries enabled; data_access, the
//     install time and the source set; choices of tools no longer declared
//     dropped). A failure here leaves the files in place.
// A failure in 2 to 5 undoes the moves of 4 and removes the stage.
[[nodiscard]] quarn_core::Result<InstallOutcome> install_from(
    const PluginPaths& paths, const std::filesystem::path& source,
    const manifest::Manifest& manifest, std::string_view source_text,
    const FileMoves& moves = system_moves());

// Steps 3 to 7 above for a folder the caller has already filled below
// `.staging` (a checked private copy), which is moved into place instead of
// copied: afterwards it is <id>, or, on a failure, removed unless an undo
// failed. The caller vouches that `stage` is no installed copy.
[[nodiscard]] quarn_core::Result<InstallOutcome> install_stage(
    const PluginPaths& paths, const std::filesystem::path& stage,
    const manifest::Manifest& manifest, std::string_view source_text,
    const FileMoves& moves = system_moves());

// Swaps the installed copy and the previous version; state/ stays with the
// installed copy and the settings are not touched:
//  1. moves <id> to a "rollback-<id>" staging folder;
//  2. moves .prev/<id> to <id>;
//  3. moves the old copy's state/ into <id> (or creates <id>/state);
//  4. moves the staging folder to .prev/<id>.
// A failure undoes the moves done, in reverse order.
[[nodiscard]] quarn_core::Result<RollbackOutcome> rollback(const PluginPaths& paths,
                                                           std::string_view id,
                                                           const FileMoves& moves = system_moves());

// Moves <id> to <trash>/current and .prev/<id>, when there, to <trash>/prev
// (a failure of the second puts the first back), then drops the settings
// entry. Answers the trash folder; a name taken in the same second gets
// "-1", "-2", ….
[[nodiscard]] quarn_core::Result<std::filesystem::path> uninstall(
    const PluginPaths& paths, std::string_view id, const FileMoves& moves = system_moves());

// The version of .prev/<id>/plugin.json; none when it does not read.
[[nodiscard]] std::optional<std::string> prev_version(const PluginPaths& paths, std::string_view id);

}  // namespace quarn_plugins::store
