#pragma once
// The status words under which a unit counts as not producing: its points are
// neither simulated as moving nor checked against their limits.

#include <string_view>

namespace quarn_collect::sim {

// True exactly for "stop", "fault", "maint", "standby", "offline" and
// "changeover", compared case-sensitively; "run" and the empty text are not.
[[nodiscard]] bool is_stopped_status(std::string_view status) noexcept;

}  // namespace quarn_collect::sim
