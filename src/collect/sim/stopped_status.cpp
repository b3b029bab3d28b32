/*
 * Looks the word up as a device status first, so unknown text counts as not stopped.
 */
#include "collect/sim/stopped_status.hpp"

#include "core/screen/device_status.hpp"

namespace quarn_collect::sim {

bool is_stopped_status(std::string_view status) noexcept {
  const auto known = quarn_core::screen::device_status_of(status);
  return known && quarn_core::screen::is_stopped(*known);
}

}  // namespace quarn_collect::sim
