#pragma once
// Every load-change-save of `backup.json` goes through here, one edit under
// the file's own lock (core/fs/edit_record_file), so that a settings change and the recording of a
// backup result never write over each other's part of the file. Blocking file work.

#include <filesystem>
#include <functional>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "server/backup/backup_settings.hpp"

namespace halvane::backup {

// Given the stored settings, the settings to save, or the failure that
// leaves the file as it is.
using SettingsChange = std::function<quarn_core::Result<BackupSettings>(BackupSettings stored)>;

// Loads the settings, applies `change` and saves its result, all under the
// lock; answers the saved settings. Nothing is written when `change` fails.
[[nodiscard]] quarn_core::Result<BackupSettings> change_settings(
    const std::filesystem::path& data_dir, const SettingsChange& change,
    const quarn_core::Clock& clock = quarn_core::system_clock());

}  // namespace halvane::backup
