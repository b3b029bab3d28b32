#include "history/oee_store/oee_engine.hpp"

namespace quarn_history::oee_store {

quarn_core::Status NullOeeEngine::flush_open_segments() { return {}; }

}  // namespace quarn_history::oee_store
