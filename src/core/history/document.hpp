#pragma once
// The text of the history group file `history.json`: the groups in the order
// given, every key of every group written.

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/history/group.hpp"

namespace quarn_core::history {

// Refused when a group's `deadband` is not finite.
[[nodiscard]] Result<std::string> history_groups_document(const std::vector<HistoryGroup>& groups);

}  // namespace quarn_core::history
