/*
 * Draws distinct numbers from one atomic counter; relaxed order suffices, since only uniqueness
 * matters.
 */
#include "server/backup/sequence.hpp"

#include <atomic>

namespace halvane::backup {

std::uint64_t next_sequence_number() noexcept {
  static std::atomic<std::uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace halvane::backup
