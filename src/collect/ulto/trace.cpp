/*
 * Numbers gateway requests from one atomic counter, so concurrent callers get different ids.
 */
#include "collect/ulto/trace.hpp"

namespace quarn_collect::ulto {

std::atomic<std::uint64_t> TRACE_SEQ{1};

std::string next_trace_id() {
  return "halvane_" + std::to_string(TRACE_SEQ.fetch_add(1, std::memory_order_seq_cst));
}

}  // namespace quarn_collect::ulto
