#include "history/history_store/history_engine.hpp"

namespace quarn_history::history_store {

quarn_core::Result<std::unique_ptr<HistoryEngine>> open(const std::filesystem::path&) {
  return std::make_unique<NullHistoryEngine>();
}

}  // namespace quarn_history::history_store
