/*
 * Answers reads of the collection runtime by locking one part, copying out what is needed and
 * letting go. Tag tables, screens and configurations are loaded before an engine or status lock is
 * taken, so that neither is held during the loading. The mode plan and the channel list share one
 * path: modes_now gathers the inputs, planned_modes turns them into a plan with counts, and the
 * list joins those counts with settings and live records by channel id.
 */
#include "server/runtime/runtime_reads.hpp"

#include <cmath>
#include <string_view>
#include <unordered_map>

#include "core/text/white_space.hpp"

#include "server/project/project_file_cache.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/runtime/collect_now.hpp"
#include "server/runtime/planned_modes.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/config_reloads.hpp"

namespace halvane::runtime {
namespace {

}  // namespace

// The temporary read guard lives until the return value is copied, so the settings cannot change
// halfway through the copy.
CollectConfig collect_config(const CollectRuntime& runtime) { return *runtime.config.read(); }

std::vector<quarn_alarm::engine::ActiveAlarm> active_alarms(CollectRuntime& runtime) {
  auto alarms = runtime.alarms.lock()->active_alarms();
  // Leaves the count for active_alarm_count to fall back on when it finds the engine locked.
  // Relaxed order is enough, since the number publishes no other data.
  runtime.active_alarm_count.store(alarms.size(), std::memory_order_relaxed);
  return alarms;
}

std::size_t active_alarm_count(CollectRuntime& runtime) {
  if (auto engine = runtime.alarms.try_lock()) {
    const std::size_t n = (*engine)->active_alarms().size();
    runtime.active_alarm_count.store(n, std::memory_order_relaxed);
    return n;
  }
  return runtime.active_alarm_count.load(std::memory_order_relaxed);
}

std::vector<quarn_alarm::engine::AlarmShelve> active_shelves(CollectRuntime& runtime) {
  const std::int64_t now_ms = runtime.clock.now_ms();
  return runtime.alarms.lock()->active_shelves(now_ms);
}

std::uint64_t alarm_history_total(CollectRuntime& runtime) {
  return runtime.alarms.lock()->history_total();
}

quarn_core::Result<std::vector<quarn_alarm::engine::AlarmHistoryRecord>>
AlarmStore::query_history_range(std::optional<std::int64_t> start_ms,
                                std::optional<std::int64_t> end_ms, std::int64_t limit,
                                std::int64_t offset) const {
  // Each page takes the lock anew, so rows can arrive between two calls. With a limit of 50 and no
  // end bound, one new row makes offset 50 start with the row that closed the first page.
  return runtime_->alarms.lock()->query_history_range(start_ms, end_ms, limit, offset);
}

std::uint64_t AlarmStore::history_total() const { return alarm_history_total(*runtime_); }

AlarmStore alarm_store(CollectRuntime& runtime) { return AlarmStore(runtime); }

quarn_core::Result<quarn_history::oee_store::OeeSummary> oee_dashboard(
    CollectRuntime& runtime, const std::optional<std::string>& date,
    const std::optional<std::string>& shift_id, const std::optional<std::string>& screen_id) {
  // A default configuration is the default shifts, no equipment and 180 days.
  const auto kept = reload_oee_config(runtime);
  // A copy of its own, made before the OEE lock is taken.
  const quarn_core::oee::OeeProjectConfig config =
      kept ? *kept : quarn_core::oee::OeeProjectConfig{};
  const std::int64_t now_ms = runtime.clock.now_ms();
  return runtime.oee.lock()->query_dashboard(config, date, shift_id, screen_id, now_ms);
}

quarn_core::Result<std::vector<quarn_history::history_store::HistorySeries>> query_history(
    CollectRuntime& runtime, const std::vector<std::string>& names, std::int64_t start_ms,
    std::int64_t end_ms, std::uint64_t max_points) {
  // Owns the tag definitions for the whole call: by_name holds views and pointers into this
  // vector. It stays null without a data directory or when loading fails, and each name is then
  // queried under its own text.
  std::shared_ptr<const std::vector<quarn_core::tag_table::TagDef>> tags;
  if (runtime.data_dir) {
    if (auto loaded = runtime.files->tags(*runtime.data_dir, runtime.screen_cache->version()))
      tags = std::move(*loaded);
  }
  std::unordered_map<std::string_view, const quarn_core::tag_table::TagDef*> by_name;
  // Among tags of the same name the last one in the table wins.
  if (tags)
    for (const auto& tag : *tags) by_name.insert_or_assign(tag.name, &tag);
  // An unset, NaN or infinite limit comes out empty; 5.0 passes unchanged.
  const auto finite = [](const std::optional<double>& v) {
    return v && std::isfinite(*v) ? v : std::nullopt;
  };

  std::vector<quarn_history::history_store::HistorySeries> out;
  // Held across the loop, so that all series are read under one lock rather than one lock per
  // name.
  const auto engine = runtime.history.lock();
  for (const std::string& requested : names) {
    const std::string_view name = quarn_core::text::trim(requested);
    // Skipping blanks can make the result shorter than the request: "A", " ", "A " gives two
    // series, both for A. Callers must not pair them by index.
    if (name.empty()) continue;
    const auto it = by_name.find(name);
    const quarn_core::tag_table::TagDef* def = it == by_name.end() ? nullptr : it->second;
    std::string_view label = name;
    std::string_view unit;
    if (def) {
      // Trimming only decides whether a description counts as present; the label itself keeps the
      // text as written.
      if (!quarn_core::text::trim(def->desc).empty())
        label = def->desc;
      else
        label = def->name;
      unit = def->unit;
    }
    auto found = engine->query_series(name, label, unit, start_ms, end_ms, max_points);
    if (!found) return std::unexpected(std::move(found.error()));
    quarn_history::history_store::HistorySeries series = std::move(*found);
    if (def) {
      series.lo = finite(def->lo);
      series.hi = finite(def->hi);
    }
    out.push_back(std::move(series));
  }
  return out;
}

namespace {

// The project as it is now, through the caches: the screen set, the tag table
// (empty when it does not read) and the three reloaded configurations.
std::shared_ptr<const PlannedModes> modes_now(CollectRuntime& runtime) {
  const CollectConfig config = collect_config(runtime);
  auto screens = load_screen_set(runtime);
  // A screen set that does not load is replaced by an empty one, because the planner takes a
  // reference and needs a vector to look at.
  if (!screens) screens = std::make_shared<const std::vector<quarn_core::screen::Screen>>();
  PassFiles files;
  if (auto tags = runtime.files->tags(*runtime.data_dir, runtime.screen_cache->version()))
    files.tags = std::move(*tags);
  files.rules = reload_alarm_rules(runtime);
  files.history_groups = reload_history_config(runtime);
  files.oee_config = reload_oee_config(runtime);
  return planned_modes(runtime, *screens, files, config);
}

}  // namespace

CollectModePlan collect_mode_plan(CollectRuntime& runtime) { return modes_now(runtime)->plan; }

std::vector<ChannelStatus> channel_list(CollectRuntime& runtime) {
  // The temporary shared pointer keeps the modes alive until the call returns, which is why a
  // plain reference can be passed on.
  return channel_list(runtime, *modes_now(runtime));
}

std::vector<ChannelStatus> channel_list(CollectRuntime& runtime, const CollectModePlan& plan) {
  // Only the counts are filled in, as the overload called here reads nothing else of the modes.
  PlannedModes modes;
  modes.counts = mode_counts(plan);
  return channel_list(runtime, modes);
}

std::vector<ChannelStatus> channel_list(CollectRuntime& runtime, const PlannedModes& modes) {
  // Copied before the status lock is taken, so the settings lock and the status lock are never
  // held together here.
  const std::vector<quarn_core::channel::ChannelConfig> in_force =
      collect_config(runtime).effective_channels();
  const auto& counts = modes.counts;
  std::vector<ChannelStatus> out;
  out.reserve(in_force.size());
  const auto live = runtime.channel_status.lock();
  for (const auto& channel : in_force) {
    ChannelStatus status;
    // A channel the plan does not mention keeps the default counts of ChannelStatus; one without a
    // live record likewise keeps the default figures.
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
      // Overrides the recorded state, so this choice must come after the record is copied. Being
      // off is tested first: a disabled simulator is offline, while an enabled one is online even
      // if its record says otherwise.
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
