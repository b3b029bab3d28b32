#pragma once
// The history groups a fresh project starts with.

#include <vector>

#include "core/history/group.hpp"
#include "core/tag_table/tag_def.hpp"

namespace quarn_history::history_store {

// Empty when there is no tag other than system tags, else one group over
// those tags. Never fails. Until the seeding is built: no groups.
[[nodiscard]] std::vector<quarn_core::history::HistoryGroup> seed_default_history_groups(
    const std::vector<quarn_core::tag_table::TagDef>& tags);

}  // namespace quarn_history::history_store
