#include "server/backup/settings_change.hpp"

#include <mutex>

namespace halvane::backup {
namespace {

// One for the process: a data directory has one `backup.json`, and holding
// it across data directories costs only a short wait.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

quarn_core::Result<BackupSettings> change_settings(const std::filesystem::path& data_dir,
                                                   const SettingsChange& change,
                                                   const quarn_core::Clock& clock) {
  const std::lock_guard lock(settings_mutex());
  auto changed = change(load_settings(data_dir));
  if (!changed) return changed;
  if (auto saved = save_settings(data_dir, *changed, clock); !saved)
    return std::unexpected(std::move(saved.error()));
  return changed;
}

}  // namespace halvane::backup
