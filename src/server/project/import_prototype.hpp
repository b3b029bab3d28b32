#pragma once
// Copying screens drafted outside the server into the project: the screen
// files below a prototype path, saved as any other screen save. The source is
// only read. Runs in a one-shot command: no project lock, one thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace halvane::project {

struct ImportedScreen {
  std::string id;
  std::string title;
  std::string archetype;
  std::filesystem::path path;  // the screen.json written
  std::uint64_t unit_count = 0;
  std::uint64_t point_count = 0;
  std::uint64_t warning_count = 0;  // of the geometry check of its layout
  bool geometry_ok = false;

  friend bool operator==(const ImportedScreen&, const ImportedScreen&) = default;
};

// `from` is a screen file, a folder holding screen.json, a folder of screen
// folders, or a folder holding such a "screens" folder. With `screen` only
// the documents of exactly that id are saved. Sorted by id in byte order.
// Screens saved before a failure stay saved.
[[nodiscard]] quarn_core::Result<std::vector<ImportedScreen>> import_prototype_screens(
    const std::filesystem::path& data_dir, const std::filesystem::path& from,
    const std::optional<std::string>& screen);

}  // namespace halvane::project
