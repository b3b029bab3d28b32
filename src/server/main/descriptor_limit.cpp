/*
 * Lifts the process's open-file limit as far as it can and sizes the connection cap from the limit
 * then in force.
 */
#include "server/main/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace halvane::main {

namespace {

// Linux refuses a descriptor limit above fs.nr_open, whose default is 2^20;
// an unlimited hard limit is therefore asked for as that.
constexpr std::uint64_t kUnlimitedAs = std::uint64_t{1} << 20;

std::uint64_t as_number(rlim_t v) {
  return v == RLIM_INFINITY ? kUnlimitedAs : static_cast<std::uint64_t>(v);
}

}  // namespace

std::size_t connection_cap(std::uint64_t soft_limit) {
  // Tested before subtracting, since the unsigned difference would wrap below the reserve. Limits
  // up to 272 give 16, 1024 gives 768, and 4352 or more gives 4096.
  if (soft_limit <= kDescriptorReserve + kMinConnections) return kMinConnections;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(kMaxConnections, soft_limit - kDescriptorReserve));
}

DescriptorBudget raise_descriptor_limit() {
  DescriptorBudget budget;
  rlimit limit{};
  // Without readable limits the defaults stand: zeros and kMaxConnections.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return budget;
  budget.soft_before = as_number(limit.rlim_cur);
  budget.hard = as_number(limit.rlim_max);
  budget.soft = budget.soft_before;
  // Equal limits leave nothing to raise, so the system call is skipped.
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kUnlimitedAs : limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) budget.soft = as_number(raised.rlim_cur);
  }
  budget.max_connections = connection_cap(budget.soft);
  return budget;
}

}  // namespace halvane::main
