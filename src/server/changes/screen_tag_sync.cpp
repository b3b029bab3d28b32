/*
 * Completes the tag table for one screen: it loads the table, works out the definitions the screen
 * needs and the table lacks, and saves only when there is something to append.
 */
#include "server/changes/screen_tag_sync.hpp"

#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "server/project/project_files.hpp"
#include "tags/refs/missing_tags.hpp"

namespace halvane::changes {

quarn_core::Result<std::size_t> sync_screen_tags(const std::filesystem::path& data_dir,
                                                 const quarn_core::screen::Screen& screen,
                                                 project::ProjectFileCache& files) {
  auto tags = project::load_tags(data_dir);
  if (!tags) return std::unexpected(std::move(tags.error()));
  // The extraction takes a run of screens; the one-element span lends it this one.
  std::vector<quarn_core::tag_table::TagDef> missing =
      quarn_tags::refs::extract_missing_tags_from_screens(std::span(&screen, 1), *tags);
  if (missing.empty()) return 0;
  // Counted now, since the insert moves the elements out.
  const std::size_t added = missing.size();
  tags->insert(tags->end(), std::make_move_iterator(missing.begin()),
               std::make_move_iterator(missing.end()));
  if (auto saved = project::save_tags(data_dir, *tags, files); !saved)
    return std::unexpected(std::move(saved.error()));
  return added;
}

}  // namespace halvane::changes
