/*
 * Gathers the tags, screens, alarm rules, history groups and OEE configuration into one object by
 * running the loaders in turn, then gives it out read-only.
 */
#include "server/project/project_view.hpp"

#include <utility>

#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"

namespace halvane::project {

quarn_core::Result<std::shared_ptr<const ProjectView>> load_project_view(
    const std::filesystem::path& data_dir, std::vector<quarn_core::tag_table::TagDef> system_tags) {
  auto view = std::make_shared<ProjectView>();
  // The loaders build a default for a missing file, so making a view can itself write to the
  // project folder.
  auto tags = load_tags(data_dir);
  if (!tags) return std::unexpected(std::move(tags.error()));
  view->tags = std::move(*tags);
  auto screens = load_all_screens(data_dir);
  if (!screens) return std::unexpected(std::move(screens.error()));
  view->screens = std::move(*screens);
  auto rules = load_alarm_rules(data_dir);
  if (!rules) return std::unexpected(std::move(rules.error()));
  view->rules = std::move(*rules);
  // The error itself is dropped; only the flag tells this case from a file that holds no groups.
  if (auto groups = load_history_config(data_dir))
    view->groups = std::move(*groups);
  else
    view->groups_loaded = false;
  if (auto oee = load_oee_config(data_dir))
    view->oee = std::move(*oee);
  else
    view->oee_loaded = false;
  view->system_tags = std::move(system_tags);
  return std::shared_ptr<const ProjectView>(std::move(view));
}

}  // namespace halvane::project
