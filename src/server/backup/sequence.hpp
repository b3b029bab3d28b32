#pragma once
// The process-wide sequence number that keeps temporary package names,
// export names and precheck tokens of one process apart.

#include <cstdint>

namespace halvane::backup {

// 0 at process start; each call takes the current value and moves it on in
// one atomic step.
[[nodiscard]] std::uint64_t next_sequence_number() noexcept;

}  // namespace halvane::backup
