#pragma once
// The impact check and the delete of one screen, shared by the screen
// endpoints and the change-plan action that deletes a screen. Neither takes
// the project lock: the delete's caller holds it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "server/app_state.hpp"
#include "server/backup/manifest.hpp"
#include "server/changes/delete_check.hpp"

namespace halvane::changes {

// Fails not_found when the id names no screen, and when the screen or the
// list of all screens cannot be loaded; rules and equipment that cannot be
// loaded count as none. Loading them may seed project/alarms.json and oee.json.
[[nodiscard]] quarn_core::Result<DeleteCheck> screen_delete_impact(
    const std::filesystem::path& data_dir, std::string_view id);

// The warning of a delete that goes on without its backup: the id and the
// backup's error with its causes.
inline constexpr std::string_view kBackupSkipped = "删除画面「{}」前自动备份失败（继续执行删除）：{}";

// A clean-up that could not be saved: the id, the backup note (kBackupNote
// with the package's file name, or kNoBackupNote) and the save's error. The
// screen is still there: the clean-up runs first.
inline constexpr std::string_view kCleanupFailed =
    "画面 {} 未删除（{}）：清理关联的报警规则、OEE 设备或下钻链接失败：{}";
inline constexpr std::string_view kBackupNote = "删除前备份 {}";
inline constexpr std::string_view kNoBackupNote = "删除前没能备份";

// The steps of a delete, in the order they run.
enum class DeleteStep { backed_up, references_cleaned, hidden, removed };

// Writes a backup package of the project below `data_dir` and answers the
// package's file name.
using MakeBackup =
    std::function<quarn_core::Result<std::string>(const std::filesystem::path& data_dir)>;

// The same for the screen being deleted, which the package names.
using MakeScreenBackup = std::function<quarn_core::Result<std::string>(
    const std::filesystem::path& data_dir, const backup::DeletedScreen& screen)>;

struct DeleteSteps {
  MakeBackup make_backup;
  // Used instead of make_backup when set.
  MakeScreenBackup make_screen_backup = {};
  // Dates the hidden name of the folder being removed.
  const quarn_core::Clock* clock = &quarn_core::system_clock();
  // Tests only: runs after each step; an error stops the delete right there,
  // as a kill would, and is returned.
  std::function<quarn_core::Status(DeleteStep)> after_step;
};

// Deletes a screen so that a stop at any point leaves either the whole
// screen, listed, or no screen with its references cleaned:
//  1. writes a backup package and keeps its file name for `backup_snapshot`;
//     when that fails the failure is logged as a warning (kBackupSkipped) and
//     the delete goes on with `backup_snapshot` null: a backup folder that
//     cannot be written does not keep a screen from being deleted;
//  2. with `cleanup_related`, drops the rules and equipment that name the
//     screen and clears the links other screens hold to it, in one atomic
//     save (a failure ends the delete with the screen in place, kCleanupFailed);
//  3. creates project/screens/.seeded when it is missing, written whole;
//  4. renames the screen's folder in one step to a hidden name
//     (kDeletingPrefix) that no listing shows: from here the screen is gone;
//  5. removes the renamed folder; when that fails the rest is removed at
//     the next start.
[[nodiscard]] quarn_core::Result<ScreenDeleteResult> delete_screen_with_backup(
    const AppState& state, std::string_view id, bool cleanup_related, const DeleteSteps& steps);
// The same with the state's delete backup and the system clock: blocking
// file work that reads and packs the whole project, run off the I/O threads.
[[nodiscard]] quarn_core::Result<ScreenDeleteResult> delete_screen_with_backup(
    const AppState& state, std::string_view id, bool cleanup_related);

}  // namespace halvane::changes
