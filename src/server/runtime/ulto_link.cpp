/*
 * Reads named points through one shared gateway client and spaces out the retries after failures.
 * A read takes a copy of the client under the link's lock, awaits the driver with the lock
 * released, then locks again to record the outcome. The failure count, retry time and last error
 * sit beside the client, so replacing it for a new address clears them as well.
 */
#include "server/runtime/ulto_link.hpp"

#include <limits>
#include <utility>

#include "collect/realtime/driver_calls.hpp"
#include "core/text/white_space.hpp"
#include "server/logging/init.hpp"
#include "server/logging/warn_sink.hpp"
#include "server/runtime/channel_runtime.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_log.hpp"

namespace halvane::runtime {
namespace {

using quarn_collect::driver::DriverError;
using quarn_collect::driver::DriverResult;
using quarn_collect::ulto::UltoDriver;
using quarn_collect::ulto::UltoSamples;
using Outcome = DriverResult<UltoSamples>;

// The client to read with, or why no read goes out: a client that cannot be
// built, or the back-off of the link in force.
DriverResult<UltoDriver> link_client(CollectRuntime& runtime, const std::string& address) {
  const auto link = runtime.gateway.lock();
  // A new address is tried at once, since the back-off in force belongs to the old one.
  if (!link->has_value() || (*link)->url != address) {
    auto built = UltoDriver::create(address, kUltoLinkTimeout,
                                    {.clock = &runtime.clock, .warn = logging::warn_sink()});
    if (!built) return std::unexpected(std::move(built.error()));
    link->emplace(UltoLinkState{.url = address, .driver = std::move(*built)});
  } else if ((*link)->last_error && (*link)->retry_at) {
    const MonoTime now = runtime.clock.monotonic();
    // With a retry time of 10 s, a call at 7 s is refused with 3 s left, and a call at exactly 10
    // s goes out.
    if (now < *(*link)->retry_at)
      return std::unexpected(retry_text(*(*link)->last_error, *(*link)->retry_at - now));
  }
  return (*link)->driver;
}

}  // namespace

http::Async<Outcome> read_ulto_link(CollectRuntime& runtime, std::string ulto_url,
                                    std::span<const std::string> names) {
  const std::string address(quarn_core::text::trim(ulto_url));
  if (address.empty())
    co_return std::unexpected(
        DriverError::InvalidConfig("尚未配置 ULTO 地址，请在「设置」页填写地址"));
  auto client = link_client(runtime, address);
  if (!client) co_return std::unexpected(std::move(client.error()));

  Outcome read = co_await quarn_collect::realtime::read_via_driver(*client, names);

  bool recovered = false;
  bool first_failure = false;
  std::uint64_t backoff = 0;
  {
    const auto link = runtime.gateway.lock();
    // Another pass may have replaced the link for another address meanwhile.
    if (!link->has_value() || (*link)->url != address) co_return read;
    UltoLinkState& state = **link;
    if (read) {
      // Taken before the count is reset; it is true only for the success that ends a run of
      // failures.
      recovered = state.failures != 0;
      state.failures = 0;
      state.retry_at.reset();
      state.last_error.reset();
    } else {
      // Stopping at the maximum keeps the count from wrapping to 0, after which the next failure
      // would be logged as a first one.
      if (state.failures != std::numeric_limits<std::uint32_t>::max()) ++state.failures;
      backoff = backoff_seconds(state.failures);
      first_failure = state.failures == 1;
      // Counted from the end of the read, so the time a slow failure took does not use up its
      // back-off.
      state.retry_at = runtime.clock.monotonic() + std::chrono::seconds(backoff);
      state.last_error = read.error();
    }
  }
  // Logging is left until the lock is released, using the flags set under it. A run of failures
  // gives one warning, at count 1, and one recovery message.
  if (read) {
    if (recovered) runtime_log().info("ULTO 已恢复连接：{}", address);
    co_return read;
  }
  if (first_failure) runtime_log().warn("ULTO 读取失败（{}）：{}", address, read.error().text());
  co_return std::unexpected(retry_text(read.error(), std::chrono::seconds(backoff)));
}

}  // namespace halvane::runtime
