#pragma once
// Adding to the tag table the tags a saved screen references but the table
// lacks, so that every tag a screen shows exists in the table. The screen
// writes of the tools and of an applied plan call it after the save.

#include <cstddef>
#include <filesystem>

#include "core/error.hpp"
#include "core/screen/screen.hpp"

namespace halvane::project {
class ProjectFileCache;
}

namespace halvane::changes {

// The missing tags of `screen`, in the order its points name them, appended
// after the table's own and saved atomically; the number added. Nothing
// missing: 0 and the file is not touched. A table that does not load or a
// save that fails is the error, the file as it was. The saved table goes to
// `files`. The caller holds the project lock.
[[nodiscard]] quarn_core::Result<std::size_t> sync_screen_tags(
    const std::filesystem::path& data_dir, const quarn_core::screen::Screen& screen,
    project::ProjectFileCache& files);

}  // namespace halvane::changes
