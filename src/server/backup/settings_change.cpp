/*
 * Describes the settings file as a record with its path, loader and saver, and hands
 * edit_record_file a step that swaps the loaded settings for the changed ones.
 */
#include "server/backup/settings_change.hpp"

#include <utility>

#include "core/fs/edit_record_file.hpp"

namespace halvane::backup {

quarn_core::Result<BackupSettings> change_settings(const std::filesystem::path& data_dir,
                                                   const SettingsChange& change,
                                                   const quarn_core::Clock& clock) {
  namespace fs = quarn_core::fs;
  const fs::RecordFile<BackupSettings> file{
      .path = settings_path(data_dir),
      .load = [&] { return load_settings(data_dir); },
      .save = [&](const BackupSettings& s) { return save_settings(data_dir, s, clock); },
      .lock = nullptr};
  return fs::edit_record_file(file, [&](BackupSettings& stored) -> quarn_core::Result<fs::Edit> {
    auto changed = change(stored);
    // Leaves before `stored` is assigned and without Edit::write, so a refused change reaches the
    // caller with its own error.
    if (!changed) return std::unexpected(std::move(changed.error()));
    stored = std::move(*changed);
    return fs::Edit::write;
  });
}

}  // namespace halvane::backup
