#pragma once
// Trace ids of gateway requests: one counter for the whole process, so ids
// run 1, 2, 3, ... across every driver.

#include <atomic>
#include <cstdint>
#include <string>

namespace quarn_collect::ulto {

extern std::atomic<std::uint64_t> TRACE_SEQ;

// Takes the next number and gives the header value "halvane_<n>".
[[nodiscard]] std::string next_trace_id();

}  // namespace quarn_collect::ulto
