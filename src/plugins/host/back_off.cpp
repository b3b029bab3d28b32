// Failures of a plugin program and the wait before its next start.

#include <fmt/format.h>

#include <algorithm>

#include "plugins/host/plugin_supervisor.hpp"
#include "plugins/store/plugin_log.hpp"

namespace quarn_plugins::host {

// Doubles the wait from 1 second: 1 failure gives 1, 4 give 8, and 7 or more give 64, in each case
// no more than kMaxBackOff. Capping the exponent at 6 keeps the shift in range for large counts.
std::chrono::seconds back_off(std::uint32_t failures) {
  if (failures == 0) return std::chrono::seconds(0);
  const std::uint32_t doubling = std::min<std::uint32_t>(failures - 1, 6);
  return std::min(std::chrono::seconds(std::int64_t{1} << doubling), PluginSupervisor::kMaxBackOff);
}

void PluginSupervisor::record_failure(PluginRt& rt, std::string_view message) {
  const auto now = env_.clock().monotonic();
  const std::chrono::seconds wait = rt.with_state([&](RtState& s) {
    s.failures += 1;  // unsigned: wraps
    const std::chrono::seconds w = back_off(s.failures);
    s.retry_at = now + w;
    s.state = s.failures >= kFaultedFrom ? PluginState::faulted : PluginState::restarting;
    s.last_error = std::string(message);
    s.pid.reset();
    s.started_at.reset();
    return w;
  });
  store::append_log(env_.paths(), rt.id(),
                    fmt::format("[本体] {}；{} 秒后重试", message, wait.count()));
}

void PluginSupervisor::on_exit(PluginRt& rt, std::string_view message) {
  const auto now = env_.clock().monotonic();
  rt.with_state([&](RtState& s) {
    // Must come before record_failure, which clears started_at. A run of at least kHealthyRun
    // wipes the earlier failures, so this exit counts as the first and waits back_off(1).
    if (s.started_at && now - *s.started_at >= kHealthyRun) s.failures = 0;
    s.restarts += 1;
  });
  record_failure(rt, message);
}

}  // namespace quarn_plugins::host
