#include "server/runtime/runtime_reads.hpp"

#include <string_view>
#include <unordered_map>

#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/config_reloads.hpp"

namespace halvane::runtime {
namespace {

struct ModeCounts {
  std::uint64_t tags = 0;
  std::uint64_t proactive = 0;
  std::uint64_t reactive = 0;
  std::uint64_t on_demand = 0;
  std::uint64_t idle = 0;
};

// Channel id -> its planned tags by effective mode; a tag without decision
// counts only in the total, any word but the three collected ones as idle.
std::unordered_map<std::string_view, ModeCounts> mode_counts(
    const channels::CollectModePlan& plan) {
  std::unordered_map<std::string_view, ModeCounts> out;
  for (const auto& [tag, channel] : plan.tag_channels) {
    ModeCounts& counts = out[channel];
    ++counts.tags;
    const auto decision = plan.decisions.find(tag);
    if (decision == plan.decisions.end()) continue;
    const std::string& word = decision->second.effective;
    if (word == "proactive")
      ++counts.proactive;
    else if (word == "reactive")
      ++counts.reactive;
    else if (word == "on_demand")
      ++counts.on_demand;
    else
      ++counts.idle;
  }
  return out;
}

}  // namespace

CollectConfig collect_config(const CollectRuntime& runtime) { return *runtime.config.read(); }

std::vector<quarn_alarm::engine::ActiveAlarm> active_alarms(CollectRuntime& runtime) {
  const auto engine = runtime.alarms.lock();
  if (!*engine) return {};
  return (*engine)->active_alarms();
}

channels::CollectModePlan collect_mode_plan(CollectRuntime& runtime) {
  const CollectConfig config = collect_config(runtime);
  const std::filesystem::path& dir = *runtime.data_dir;
  auto tags = project::load_tags(dir);
  if (!tags) tags.emplace();
  auto screens = project::load_all_screens(dir);
  if (!screens) screens.emplace();
  const auto rules = reload_alarm_rules(runtime);
  const auto groups = reload_history_config(runtime);
  const auto oee = reload_oee_config(runtime);
  return channels::plan_collect_modes(
      *tags, *screens, rules ? std::span(*rules) : std::span<const quarn_core::alarm::AlarmRule>(),
      groups ? std::span(*groups) : std::span<const quarn_core::history::HistoryGroup>(),
      oee ? &*oee : nullptr, config);
}

std::vector<ChannelStatus> channel_list(CollectRuntime& runtime) {
  return channel_list(runtime, collect_mode_plan(runtime));
}

std::vector<ChannelStatus> channel_list(CollectRuntime& runtime,
                                        const channels::CollectModePlan& plan) {
  const std::vector<quarn_core::channel::ChannelConfig> in_force =
      collect_config(runtime).effective_channels();
  const auto counts = mode_counts(plan);
  std::vector<ChannelStatus> out;
  out.reserve(in_force.size());
  const auto live = runtime.channel_status.lock();
  for (const auto& channel : in_force) {
    ChannelStatus status;
    if (const auto it = counts.find(channel.id); it != counts.end()) {
      status.tag_count = it->second.tags;
      status.proactive_count = it->second.proactive;
      status.reactive_count = it->second.reactive;
      status.on_demand_count = it->second.on_demand;
      status.idle_count = it->second.idle;
    }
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

std::set<std::string> active_subscriptions(CollectRuntime& runtime) {
  std::set<std::string> out;
  const auto counts = runtime.subscriptions.lock();
  for (const auto& [id, count] : *counts)
    if (count != 0) out.insert(id);
  return out;
}

}  // namespace halvane::runtime
