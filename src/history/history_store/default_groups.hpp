#pragma once
// The history groups a fresh project starts with, and the checks and ids of
// the groups the console creates and changes. None of them touches files or
// the engine.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/history/group.hpp"
#include "core/tag_table/tag_def.hpp"

namespace quarn_history::history_store {

using TextSet = std::set<std::string, std::less<>>;

// One group over every tag that is not a text, in table order; empty when
// there is none. Never fails.
[[nodiscard]] std::vector<quarn_core::history::HistoryGroup> seed_default_history_groups(
    const std::vector<quarn_core::tag_table::TagDef>& tags);

// Every failing check's message, in the order of the checks; empty when the
// group is valid. Tags are checked against `known` only when it is not empty.
[[nodiscard]] std::vector<std::string> validate_history_group(
    const quarn_core::history::HistoryGroup& group, const TextSet& known);

// "grp_<slug of the name>", made unique against `existing` by a numeric
// suffix, or finally by the clock's seconds.
[[nodiscard]] std::string generate_history_group_id(std::string_view name,
                                                    const TextSet& existing,
                                                    const quarn_core::Clock& clock);

}  // namespace quarn_history::history_store
