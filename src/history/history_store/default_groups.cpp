#include "history/history_store/default_groups.hpp"

namespace quarn_history::history_store {

std::vector<quarn_core::history::HistoryGroup> seed_default_history_groups(
    const std::vector<quarn_core::tag_table::TagDef>& /*tags*/) {
  return {};
}

}  // namespace quarn_history::history_store
