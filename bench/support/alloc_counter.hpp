// Counts every operator new call in a benchmark program, so a benchmark can
// report allocations per iteration next to its timings. On request it also
// records the call chain of each allocation, to find where they come from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvane_bench {

// Calls to any form of operator new since the program started.
[[nodiscard]] std::uint64_t allocation_count() noexcept;

// While on, every operator new records its call chain (the first calls made
// with it on are slower: the unwinder loads). Off by default; turning it
// on drops the chains traced before.
void trace_allocations(bool on) noexcept;

// The `top` sites with the most traced allocations, to stderr: chains
// symbolized with addr2line, the allocator's and the standard library's
// frames dropped, grouped by their first `depth` remaining frames.
void print_allocation_sites(std::size_t top, std::size_t depth);

}  // namespace halvane_bench
