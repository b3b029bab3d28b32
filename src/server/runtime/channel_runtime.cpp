/*
 * Keeps the health figures of one channel and the timing of its retries. A read ends in
 * record_success or record_failure: the first clears the back-off, the second lengthens it and
 * stores the error text shown while it runs. The free functions supply the back-off length, the
 * retry note, the settings fingerprint and the read time-out. Nothing here locks, so records
 * shared between threads need the caller's lock.
 */
#include "server/runtime/channel_runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "collect/ulto/timestamp.hpp"
#include "core/json/emitter.hpp"
#include "core/json/value.hpp"
#include "core/record/words.hpp"

namespace halvane::runtime {
namespace {

template <class N>
void saturating_increment(N& n) {
  // Stays at the maximum: a failure count wrapped to 0 would look like a healthy channel.
  if (n != std::numeric_limits<N>::max()) ++n;
}

}  // namespace

ChannelRuntime ChannelRuntime::fresh(const ChannelConfig& channel, std::string fingerprint) {
  ChannelRuntime rec;
  rec.fingerprint = std::move(fingerprint);
  rec.online = channel.kind == quarn_core::channel::ChannelKind::sim;
  return rec;
}

void ChannelRuntime::record_success(std::uint64_t duration_ms, const quarn_core::Clock& clock) {
  online = true;
  last_ok_at = quarn_collect::ulto::local_clock_text(clock.local_now());
  last_err.reset();
  last_rtt_ms = duration_ms;
  // Saturates near the top of the range instead of wrapping.
  if (total_polls == 0) {
    avg_rtt_ms = duration_ms;
  } else {
    // Moving average with one fifth weight on the new read: an average of 100 and a read of 200
    // give (400 + 200) / 5 = 120.
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t four = avg_rtt_ms > limit / 4 ? limit : avg_rtt_ms * 4;
    const std::uint64_t sum = four > limit - duration_ms ? limit : four + duration_ms;
    avg_rtt_ms = sum / 5;
  }
  consecutive_failures = 0;
  next_retry.reset();
  saturating_increment(total_polls);
}

std::uint64_t ChannelRuntime::record_failure(const DriverError& error, std::uint64_t duration_ms,
                                             const quarn_core::Clock& clock) {
  online = false;
  last_rtt_ms = duration_ms;
  saturating_increment(consecutive_failures);
  saturating_increment(total_polls);
  saturating_increment(total_errors);
  // Taken after the increment, so the first failure waits 2 seconds, not 1.
  const std::uint64_t backoff = backoff_seconds(consecutive_failures);
  next_retry = clock.monotonic() + std::chrono::seconds(backoff);
  last_err = error.text();
  return backoff;
}

std::uint64_t backoff_seconds(std::uint32_t failures) {
  // Capping the exponent keeps the shift within 64 bits however long the run: 4 failures give 16,
  // 5 or more give 32, cut to 30.
  const std::uint32_t exponent = std::min<std::uint32_t>(failures, 5);
  return std::min<std::uint64_t>(std::uint64_t{1} << exponent, kMaxBackoffSec);
}

DriverError retry_text(const DriverError& error, std::chrono::nanoseconds remaining) {
  using Kind = DriverError::Kind;
  if (error.kind() != Kind::Communication && error.kind() != Kind::Protocol) return error;
  const auto ns = remaining.count();
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  // Rounds up: 2.1 s left shows 3, exactly 2 s shows 2. Zero or less gives 0, which the next
  // statement raises to 1.
  const std::int64_t seconds = ns <= 0 ? 0 : ns / kPerSecond + (ns % kPerSecond != 0 ? 1 : 0);
  std::string text =
      fmt::format("{}（{} 秒后重试）", error.detail(), std::max<std::int64_t>(seconds, 1));
  return error.kind() == Kind::Communication ? DriverError::Communication(std::move(text))
                                             : DriverError::Protocol(std::move(text));
}

std::string channel_fingerprint(const ChannelConfig& channel) {
  namespace json = quarn_core::json;
  // A setting that changes how a channel is read belongs here; otherwise an edit would leave the
  // old client and back-off in use. A missing plugin id is written as null, which keeps it
  // distinct from an empty one.
  json::Object object{
      {"enabled", channel.enabled},
      {"kind", json::Value(quarn_core::record::word_of(channel.kind))},
      {"params", channel.params},
      {"plugin_id", channel.plugin_id ? json::Value(*channel.plugin_id) : json::Value(nullptr)},
      {"protocol", channel.protocol},
      {"timeout_ms", channel.timeout_ms},
  };
  return json::to_compact(json::Value(std::move(object)));
}

std::chrono::milliseconds read_timeout(const ChannelConfig& channel) {
  // Clamped before the signed cast, so 200 becomes 500 and a huge value becomes 30000, not a
  // negative time.
  const std::uint64_t ms = std::clamp<std::uint64_t>(
      channel.timeout_ms, static_cast<std::uint64_t>(kMinReadTimeout.count()),
      static_cast<std::uint64_t>(kMaxReadTimeout.count()));
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace halvane::runtime
