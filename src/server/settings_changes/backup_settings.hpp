#pragma once
// The change of backup.json the console makes: the automatic-backup
// settings and the backup folder. One edit of the file through
// backup::change_settings, which the recording of a backup's outcome shares,
// so neither writes over the other's part.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "server/backup/backup_settings.hpp"

namespace halvane::settings_changes {

// The form checked in order, the first failure alone: the time, `keep`, an
// absolute `dir` outside `program_folder` (the folder of the running program;
// not checked when unknown). The result has the time as "HH:MM", `dir`
// trimmed (none when blank) and no `last`. Plain function.
[[nodiscard]] quarn_core::Result<backup::BackupSettings> checked_backup_settings(
    const backup::BackupSettings& form, const std::optional<std::filesystem::path>& program_folder);

// Whether `path` is `folder` or lies below it, compared component by
// component and without resolving either.
[[nodiscard]] bool path_within(const std::filesystem::path& path,
                               const std::filesystem::path& folder);

// The refusal of an action that creates folders or opens windows on the
// server's machine for a caller that may not manage it.
[[nodiscard]] std::string manage_refusal(std::string_view action);

// Saves the checked form over the stored settings, keeping the stored record
// of the last backup. A changed folder is made first, and only for a caller
// that may manage this machine (`may_manage`; forbidden manage_refusal
// otherwise); a folder that cannot be made is invalid_input "备份目录 {} 建不了：{}".
// Answers the saved settings. Blocks.
[[nodiscard]] quarn_core::Result<backup::BackupSettings> save_backup_settings(
    const std::filesystem::path& data_dir, const backup::BackupSettings& form, bool may_manage);

}  // namespace halvane::settings_changes
