#pragma once
// The live record of one channel: what its reads did so far, the failure
// back-off in force, and the gateway client reused while the channel's
// settings stay the same. The collection reads, the channel list and the
// per-channel system tags all work on these records.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "collect/driver/driver_error.hpp"
#include "collect/ulto/driver.hpp"
#include "core/channel/config.hpp"
#include "core/clock.hpp"

namespace halvane::runtime {

using quarn_collect::driver::DriverError;
using quarn_core::channel::ChannelConfig;
using MonoTime = std::chrono::steady_clock::time_point;

// Whole milliseconds from start to end; 0 unless end is later.
[[nodiscard]] inline std::uint64_t elapsed_ms(MonoTime start, MonoTime end) {
  if (end <= start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

// The back-off after the nth failure in a row is 2^n seconds, up to this.
inline constexpr std::uint64_t kMaxBackoffSec = 30;
// Gateway and plugin reads get no less and no more time than this.
inline constexpr std::chrono::milliseconds kMinReadTimeout{500};
inline constexpr std::chrono::milliseconds kMaxReadTimeout{30000};

struct ChannelRuntime {
  std::string fingerprint{};
  std::string last_ok_at{};  // local "%H:%M:%S" of the last success; empty before one
  std::optional<quarn_collect::ulto::UltoDriver> ulto_driver{};
  std::optional<std::string> last_err{};  // display text of the last failure
  std::optional<MonoTime> next_retry{};   // end of the back-off in force
  std::map<std::string, MonoTime, std::less<>> bucket_due{};
  std::uint64_t last_rtt_ms = 0;
  std::uint64_t avg_rtt_ms = 0;  // of successes only
  std::uint64_t total_polls = 0;
  std::uint64_t total_errors = 0;
  std::uint32_t consecutive_failures = 0;
  bool online = false;

  // A record that has seen no read yet: a simulator counts as answering,
  // every other kind as not.
  [[nodiscard]] static ChannelRuntime fresh(const ChannelConfig& channel, std::string fingerprint);

  void record_success(std::uint64_t duration_ms, const quarn_core::Clock& clock);
  // Starts the next back-off; its length in whole seconds.
  std::uint64_t record_failure(const DriverError& error, std::uint64_t duration_ms,
                               const quarn_core::Clock& clock);
};

// The back-off after `failures` failures in a row, in seconds: 2, 4, 8, 16,
// then 30.
[[nodiscard]] std::uint64_t backoff_seconds(std::uint32_t failures);

// A communication or reply failure with "（n 秒后重试）" appended, n the
// remaining time rounded up to whole seconds and at least 1. Configuration
// and write refusals are returned unchanged: waiting does not mend them.
[[nodiscard]] DriverError retry_text(const DriverError& error, std::chrono::nanoseconds remaining);

// What identifies a channel's settings for back-off and client reuse: the
// compact JSON of enabled, kind, params, plugin_id, protocol and timeout_ms.
// Renaming a channel or changing its poll period or collect mode leaves it.
[[nodiscard]] std::string channel_fingerprint(const ChannelConfig& channel);

// The channel's time-out brought into the range reads accept.
[[nodiscard]] std::chrono::milliseconds read_timeout(const ChannelConfig& channel);

}  // namespace halvane::runtime
