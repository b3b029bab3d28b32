#pragma once
// The sample screens a new project starts with, copied once.

#include <filesystem>

namespace quarn_launcher {

class Files;

inline constexpr const char* kSeededMarker = ".seeded";

// Copies each visible entry of `seed_dir` into <data>/project/screens, never
// over an existing name, unless the marker is there or the project already
// holds a visible entry (which only writes the marker). Without a seed folder
// nothing is written, so the next launch tries again. Copy failures are
// skipped: a sample screen is not worth a failed launch.
void seed_screens_if_empty(Files& files, const std::filesystem::path& data_dir,
                           const std::filesystem::path& seed_dir);

}  // namespace quarn_launcher
