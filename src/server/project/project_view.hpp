#pragma once
// Loading the project view: every file that may name a tag, read once, for
// the references, the renames, the import and the checks.
//
// The one failure rule: tags.json, the screens and alarms.json must load, or
// the view fails with that file's error. A history.json or oee.json that does
// not load stands as no groups or the default configuration, with
// `groups_loaded` / `oee_loaded` false, so its uses are not seen and a change
// built on the view never writes that file back: a file that does not decode
// keeps its bytes until someone mends it.

#include <filesystem>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "core/project/project_view.hpp"

namespace halvane::project {

using quarn_core::project::ProjectView;

// Blocking. `system_tags` are the engine's own tags in force, which the
// table file never holds.
[[nodiscard]] quarn_core::Result<std::shared_ptr<const ProjectView>> load_project_view(
    const std::filesystem::path& data_dir,
    std::vector<quarn_core::tag_table::TagDef> system_tags = {});

}  // namespace halvane::project
