#pragma once
// The screens of a project: project/screens/<id>/screen.json, one folder per
// screen. Plain functions over the data directory: nothing is cached and no
// lock is taken, so every call sees the disk as it is; callers that read,
// change and save serialise that themselves. The summary listing also comes
// cached (screen_summary_cache.hpp), with the same answer.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/fs/file_commit.hpp"
#include "core/oee/config.hpp"
#include "core/screen/screen.hpp"
#include "core/screen/screen_summary.hpp"
#include "server/project/records.hpp"

namespace halvane::project {
class ScreenSummaryCache;
}  // namespace halvane::project

namespace halvane::project {

using quarn_core::screen::ScreenSummary;

// The character rule of the id gate below, applied to `id` as it is (no
// trimming): 1 to 64 bytes of a-z, 0-9 and "-".
[[nodiscard]] bool is_screen_id(std::string_view id);

// The one gate from a screen id to the file system: the id, trimmed of
// Unicode white space, must be 1 to 64 bytes of a-z, 0-9 and "-", so "..",
// separators and empty ids never reach a path. Fails with "非法的画面 ID：{}"
// showing the id as passed in.
[[nodiscard]] quarn_core::Result<std::filesystem::path> screen_file_path(
    const std::filesystem::path& data_dir, std::string_view id);

// One screen file: "读取画面失败：{}" when it cannot be read as UTF-8 text,
// "解析画面 JSON 失败：{}" when it is not one screen object followed only by
// white space.
[[nodiscard]] quarn_core::Result<Screen> read_screen_file(const std::filesystem::path& path);

// The not_found failure of a screen id, "找不到画面：{id}" with the id as given:
// the one wording of a missing screen.
[[nodiscard]] quarn_core::Error screen_not_found(std::string_view id);

// Fails screen_not_found(id) for an id the gate refuses or when no regular
// file stands at its path, and with the file's own error for a file that is
// there and fails.
[[nodiscard]] quarn_core::Result<Screen> load_screen(const std::filesystem::path& data_dir,
                                                     std::string_view id);

// A screen being deleted is first renamed to "<prefix><id>-<nanoseconds>" in
// project/screens, which no listing shows, and only then removed; a folder
// of that name left by a stopped delete is removed at the next start.
inline constexpr std::string_view kDeletingPrefix = ".deleting-";

// Removes every leftover folder of a stopped delete; a failure is logged and
// the folder stays hidden. Called once at start-up, before serving.
void remove_deleting_leftovers(const std::filesystem::path& data_dir);

// The summary of every readable screen file, by id in byte order (equal ids
// keep folder order). A missing screens folder lists as empty; folders
// without screen.json are skipped silently, broken files with a warning.
// Every call reads every file; ScreenSummaryCache gives the same answer
// while reading only the files that changed.
[[nodiscard]] quarn_core::Result<std::vector<ScreenSummary>> list_screen_summaries(
    const std::filesystem::path& data_dir);

// Every listed screen, loaded by its summary id: a folder named otherwise than
// the id inside is listed but not loaded. The first failure ends the call.
[[nodiscard]] quarn_core::Result<std::vector<Screen>> load_all_screens(
    const std::filesystem::path& data_dir);

struct SavedScreen {
  std::filesystem::path path;
  std::optional<std::filesystem::path> backup;  // the copy of the previous file, when one was made
};

// Validates, keeps the previous file's bytes under backups/ (at most 30 kept,
// named by `clock`'s local time) and replaces screen.json with the pretty
// text and one line feed. The write, whatever its outcome, is noted to
// `summaries` (the state's), so its kept count does not outlive it.
[[nodiscard]] quarn_core::Result<SavedScreen> save_screen(
    const std::filesystem::path& data_dir, const Screen& screen, ScreenSummaryCache& summaries,
    const quarn_core::Clock& clock = quarn_core::system_clock());

[[nodiscard]] quarn_core::Result<std::filesystem::path> save_screen_keep_path(
    const std::filesystem::path& data_dir, const Screen& screen, ScreenSummaryCache& summaries,
    const quarn_core::Clock& clock = quarn_core::system_clock());

// Writes the screens and whichever of the four project files are given, all
// prepared before anything is written, in one commit (save_project_change in
// project_change.hpp, which also takes files other modules encode): a
// failure or a kill leaves every file as it was or every file new. A failed
// save names the file that failed. An absent argument leaves its file alone;
// an empty list writes "[]". No screen backups; the `.bad-` copies of
// undecodable project files are named by `clock`. A commit with screens is
// noted to `summaries` once it is over. Hooks are for tests.
[[nodiscard]] quarn_core::Status save_screen_with_config(
    const std::filesystem::path& data_dir, const std::vector<Screen>& screens,
    const std::optional<std::vector<TagDef>>& tags,
    const std::optional<std::vector<AlarmRule>>& rules,
    const std::optional<std::vector<HistoryGroup>>& groups,
    const std::optional<quarn_core::oee::OeeProjectConfig>& oee, ScreenSummaryCache& summaries,
    const quarn_core::Clock& clock = quarn_core::system_clock(),
    const quarn_core::fs::CommitHooks& hooks = {});

}  // namespace halvane::project
