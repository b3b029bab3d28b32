#include "collect/realtime/driver_calls.hpp"

namespace quarn_collect::realtime {

using driver::DriverResult;
using ulto::UltoDriver;
using ulto::UltoSamples;

namespace {

// Reachability only: the probe's information is of no use to a reader.
quarn_core::Async<DriverResult<UltoSamples>> answers(const UltoDriver& driver) {
  auto probed = co_await driver.probe();
  if (!probed) co_return std::unexpected(std::move(probed.error()));
  co_return UltoSamples{};
}

}  // namespace

// Not a coroutine itself, so the names are copied by `read` before the
// caller's list can go away.
quarn_core::Async<DriverResult<UltoSamples>> read_via_driver(
    const UltoDriver& driver, std::span<const std::string> tags) {
  if (tags.empty()) return answers(driver);
  return driver.read(tags);
}

}  // namespace quarn_collect::realtime
