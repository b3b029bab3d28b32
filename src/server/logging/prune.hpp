#pragma once
// The clean-up a person asks for: every daily log file but today's goes,
// whatever the retention setting and whatever date a name holds.

#include <cstdint>
#include <filesystem>

#include "core/clock.hpp"

namespace halvane::logging {

struct PrunedLogs {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const PrunedLogs&) const = default;
};

// Removes every "quarn-….log" in <data_dir>/logs except today's and returns how
// many went and their sizes. Blocking file work; never fails (a folder that
// cannot be listed gives 0 and 0, an entry that cannot be removed is skipped).
PrunedLogs prune_old_logs(const std::filesystem::path& data_dir,
                          const quarn_core::Clock& clock = quarn_core::system_clock());

}  // namespace halvane::logging
