/*
 * Fills an empty project's screens folder from a folder of samples, once: a marker file ends later
 * runs at the first check.
 */
#include "launcher/core/seeding.hpp"

#include <algorithm>

#include "launcher/core/files.hpp"

namespace quarn_launcher {

void seed_screens_if_empty(Files& files, const std::filesystem::path& data_dir,
                           const std::filesystem::path& seed_dir) {
  const auto screens = data_dir / "project" / "screens";
  const auto marker = screens / kSeededMarker;
  if (files.exists(marker)) return;
  // Dot names do not count as content, so a folder with only .cache in it is still seeded.
  const auto visible = [](const std::string& name) { return !name.starts_with('.'); };
  const auto present = files.list(screens);
  if (std::ranges::any_of(present, visible)) {
    (void)files.write_atomic(marker, "1\n");
    return;
  }
  if (!files.is_directory(seed_dir)) return;
  (void)files.create_directories(screens);
  for (const auto& name : files.list(seed_dir)) {
    // Dot names in the seed folder stay behind.
    if (!visible(name) || files.exists(screens / name)) continue;
    (void)files.copy_tree(seed_dir / name, screens / name);
  }
  (void)files.write_atomic(marker, "1\n");
}

}  // namespace quarn_launcher
