#pragma once
// The two calls through which the rest of the system talks to a gateway
// without driving its operations one by one. Both are read-only towards the
// gateway and keep nothing between calls.

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/async/async.hpp"
#include "collect/realtime/ulto_probe_result.hpp"
#include "collect/ulto/driver.hpp"

namespace quarn_collect::realtime {

// Per request of the probe's own driver.
inline constexpr std::chrono::milliseconds kProbeTimeout{3000};
// Browsed points kept in a probe result.
inline constexpr std::size_t kProbeTagLimit = 120;

// The samples of the named tags, exactly as `UltoDriver::read` gives them.
// With no names, only checks that the gateway answers (heartbeat and info, no
// read) and gives an empty map. Every request is bounded by the driver's own
// time-out; the driver must outlive the call, the names are taken before
// this returns.
[[nodiscard]] quarn_core::Async<driver::DriverResult<ulto::UltoSamples>> read_via_driver(
    const ulto::UltoDriver& driver, std::span<const std::string> tags);

// Probes one gateway address with a driver of its own and, once the gateway
// answers, browses its points. Never fails: a blank or invalid address and an
// unreachable gateway are reported inside the result. The address is taken
// before this returns.
[[nodiscard]] quarn_core::Async<UltoProbeResult> probe_ulto(std::string_view address);

}  // namespace quarn_collect::realtime
