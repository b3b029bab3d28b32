#include "history/history_store/history_engine.hpp"

namespace quarn_history::history_store {

quarn_core::Result<std::uint64_t> NullHistoryEngine::record_tick(
    std::span<const quarn_core::history::HistoryGroup> /*groups*/,
    const quarn_core::tag_table::LiveValues& /*values*/, std::int64_t /*now_ms*/) {
  return 0;
}

quarn_core::Result<std::uint64_t> NullHistoryEngine::purge_expired(std::uint32_t /*keep_days*/,
                                                                   std::int64_t /*now_ms*/) {
  return 0;
}

}  // namespace quarn_history::history_store
