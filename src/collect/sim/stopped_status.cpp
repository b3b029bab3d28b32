#include "collect/sim/stopped_status.hpp"

#include <algorithm>
#include <array>

namespace quarn_collect::sim {

bool is_stopped_status(std::string_view status) noexcept {
  static constexpr std::array<std::string_view, 6> kStopped = {"stop",    "fault",   "maint",
                                                               "standby", "offline", "changeover"};
  return std::ranges::find(kStopped, status) != kStopped.end();
}

}  // namespace quarn_collect::sim
