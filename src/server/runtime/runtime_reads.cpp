#include "server/runtime/runtime_reads.hpp"

#include "server/runtime/collect_runtime.hpp"

namespace halvane::runtime {

CollectConfig collect_config(const CollectRuntime& runtime) { return *runtime.config.read(); }

std::vector<quarn_alarm::engine::ActiveAlarm> active_alarms(CollectRuntime& runtime) {
  const auto engine = runtime.alarms.lock();
  if (!*engine) return {};
  return (*engine)->active_alarms();
}

std::vector<ChannelStatus> channel_list(CollectRuntime& runtime) {
  const std::vector<quarn_core::channel::ChannelConfig> channels =
      collect_config(runtime).effective_channels();
  std::vector<ChannelStatus> out;
  out.reserve(channels.size());
  const auto live = runtime.channel_status.lock();
  for (const auto& channel : channels) {
    ChannelStatus status;
    const auto it = live->find(channel.id);
    if (it != live->end()) {
      const ChannelRuntime& rec = it->second;
      status.online = rec.online;
      status.last_ok_at = rec.last_ok_at;
      status.last_err = rec.last_err;
      status.last_rtt_ms = rec.last_rtt_ms;
      status.avg_rtt_ms = rec.avg_rtt_ms;
      status.consecutive_failures = rec.consecutive_failures;
      status.total_polls = rec.total_polls;
      status.total_errors = rec.total_errors;
    }
    status.id = channel.id;
    status.name = channel.name;
    status.kind = channel.kind;
    status.protocol = channel.protocol;
    status.plugin_id = channel.plugin_id;
    status.enabled = channel.enabled;
    // A simulator always answers; a channel that is off never does.
    if (!channel.enabled) {
      status.online = false;
    } else if (channel.kind == quarn_core::channel::ChannelKind::sim) {
      status.online = true;
    }
    out.push_back(std::move(status));
  }
  return out;
}

}  // namespace halvane::runtime
