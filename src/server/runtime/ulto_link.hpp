#pragma once
// The one gateway client of the single-gateway settings (a `mode` of ulto and
// no channels of their own), with a failure back-off of its own beside the
// channels' records. Built at the first read that has an address, replaced
// when the address changes, dropped by every apply that touches those
// settings.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "collect/driver/driver_error.hpp"
#include "collect/ulto/driver.hpp"
#include "collect/ulto/sample.hpp"
#include "core/channel/config.hpp"
#include "server/http/async.hpp"

namespace halvane::runtime {

struct CollectRuntime;

// Per request to the single gateway.
inline constexpr std::chrono::milliseconds kUltoLinkTimeout{quarn_core::channel::kDefaultTimeoutMs};

struct UltoLinkState {
  // The last failed read; none after a success and when the client was built.
  std::optional<quarn_collect::driver::DriverError> last_error{};
  std::string url{};  // the trimmed address the client was built for
  quarn_collect::ulto::UltoDriver driver;
  std::optional<std::chrono::steady_clock::time_point> retry_at{};
  std::uint32_t failures = 0;  // failed reads in a row, saturating
};

// One read of `names` from the gateway at `ulto_url` (trimmed here) through
// the runtime's link. Inside the link's back-off nothing is sent and the
// stored error comes back with the seconds left; a failed read comes back
// with the note of its new back-off. A blank address or an address the
// client refuses fails without touching the link. No lock is held while the
// gateway is read; `names` must outlive the awaited call.
[[nodiscard]] http::Async<quarn_collect::driver::DriverResult<quarn_collect::ulto::UltoSamples>>
read_ulto_link(CollectRuntime& runtime, std::string ulto_url,
               std::span<const std::string> names);

}  // namespace halvane::runtime
