// Counts every operator new call in a benchmark program, so a benchmark can
// report allocations per iteration next to its timings.
#pragma once

#include <cstdint>

namespace halvane_bench {

// Calls to any form of operator new since the program started.
[[nodiscard]] std::uint64_t allocation_count() noexcept;

}  // namespace halvane_bench
