/*
 * Hands the group list to record::to_document and returns its result unchanged.
 */
#include "core/history/group.hpp"

#include "core/record/document.hpp"

namespace quarn_core::history {

Result<std::string> history_groups_document(const std::vector<HistoryGroup>& groups) {
  return record::to_document(groups);
}

}  // namespace quarn_core::history
