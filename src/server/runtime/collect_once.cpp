/*
 * Carries a collection pass from the settings to one live snapshot per screen. collect_once
 * prepares a Pass, a private copy of settings and files, and sends it down one of three paths:
 * simulated, single gateway or channels. Each path compares the configuration generation with the
 * one the pass began with, under the realtime store's lock and before its first write there, and
 * returns nullopt when the pass must be repeated. A pass that stands goes to the recorder before
 * its snapshots are returned. The channel path first plans which names to read where, then reads,
 * stores the samples, and builds the snapshots from the store.
 */
#include "server/runtime/collect_once.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "collect/ulto/timestamp.hpp"
#include "core/async/run_blocking.hpp"
#include "core/tag_table/live_value.hpp"
#include "server/logging/init.hpp"
#include "server/project/project_file_cache.hpp"
#include "server/runtime/calc_tags.hpp"
#include "server/runtime/channel_runtime.hpp"
#include "server/runtime/collect_channel.hpp"
#include "server/runtime/collect_mode_plan.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/config_reloads.hpp"
#include "server/runtime/legacy_read_set.hpp"
#include "server/runtime/planned_modes.hpp"
#include "server/runtime/runtime_log.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "server/runtime/tag_table_view.hpp"
#include "server/runtime/ulto_link.hpp"

namespace halvane::runtime {
namespace {

using quarn_collect::realtime::CommStatus;
using quarn_collect::realtime::ScreenLive;
using quarn_collect::ulto::UltoSample;
using quarn_collect::ulto::UltoSamples;
using quarn_core::channel::ChannelKind;
using quarn_core::screen::PointQuality;
using quarn_core::screen::Screen;
using quarn_core::tag_table::LiveValues;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;
using Snapshots = std::vector<ScreenLive>;
using NameSet = std::set<std::string, std::less<>>;

// A pass whose settings changed under it is run again, up to this many times
// in all; the last one stands whatever happens.
constexpr int kMaxPasses = 3;
// Bounds for the poll interval of a tag: a configured 20 ms becomes 100 ms, and 90000 ms becomes
// 60000 ms.
constexpr std::uint64_t kMinPollMs = 100;
constexpr std::uint64_t kMaxPollMs = 60000;
// Tags the plan places on no channel.
constexpr std::string_view kFallbackChannel = "default_sim";

// What every path of one pass starts from: the settings copied, the project
// files as shared values of the file cache.
struct Pass {
  // Counted from 1, so that it compares directly with kMaxPasses.
  int attempt = 0;
  // The value of `config_generation` when the pass began; a different value later means the
  // settings were replaced meanwhile.
  std::uint64_t generation = 0;
  CollectConfig config;
  std::vector<ChannelConfig> channels;
  PassFiles files;
  std::shared_ptr<const TagTableView> table;

  [[nodiscard]] const std::vector<TagDef>& tags() const { return *files.tags; }
  [[nodiscard]] const TagIndex& tag_index() const { return table->index; }
  [[nodiscard]] const CalcNames& calc_names() const { return table->calc_names; }
};

void prepare(CollectRuntime& runtime, int attempt, Pass& pass, std::span<const Screen> screens) {
  pass.attempt = attempt;
  pass.files.listing = runtime.screen_set.lock()->listing_of(screens);
  // Read before the settings are copied. A change landing between the two lines then costs one
  // needless repeat; in the opposite order, old settings could carry the new number and the change
  // would go unnoticed.
  pass.generation = runtime.config_generation.load();
  pass.config = collect_config(runtime);
  pass.channels = pass.config.effective_channels();
  // An unreadable table collects as an empty one; the tag endpoints report it.
  if (auto tags = runtime.files->tags(*runtime.data_dir, runtime.screen_cache->version()))
    pass.files.tags = std::move(*tags);
  pass.files.rules = reload_alarm_rules(runtime);
  pass.files.history_groups = reload_history_config(runtime);
  pass.files.oee_config = reload_oee_config(runtime);
  const auto kept = runtime.tag_table.lock();
  *kept = tag_table_view(*kept, pass.files.tags);
  // The pass holds its own reference, so another pass that replaces the shared view does not pull
  // the index from under this one.
  pass.table = *kept;
}

// The settings changed since the pass began and it may still be run again.
bool must_discard(const CollectRuntime& runtime, const Pass& pass) {
  // With three passes at most, attempts 1 and 2 can be thrown away while attempt 3 stands even if
  // the settings moved again. This is what ends the loop in collect_once.
  return pass.attempt < kMaxPasses && runtime.config_generation.load() != pass.generation;
}

std::string local_time_text(const CollectRuntime& runtime) {
  return quarn_collect::ulto::local_clock_text(runtime.clock.local_now());
}

// The store builders take samples; calculated values arrive as live values.
UltoSamples as_samples(const LiveValues& values) {
  UltoSamples out;
  // The values come in name order, so the end is the right hint and each insertion avoids a
  // search.
  for (const auto& [name, v] : values)
    out.emplace_hint(out.end(), name, UltoSample{name, v.updated_at, v.value, v.quality});
  return out;
}

// The calculated and system tags of a channel pass, from the samples it read.
LiveValues pass_calc_values(CollectRuntime& runtime, const Pass& pass, const UltoSamples& samples) {
  LiveValues all = evaluate_calc_tags(runtime, pass.tags(), &samples);
  // Both in name order: one walk marks the calculated names.
  const CalcNames& calc = pass.calc_names();
  // With calculated names b and d and values a, b, c and d, the cursor waits at b while a is
  // looked at, matches b, moves on to d at c, and matches d. The values a and c are then erased
  // unless their source is "system".
  auto name = calc.begin();
  for (auto it = all.begin(); it != all.end();) {
    while (name != calc.end() && *name < it->first) ++name;
    const bool calculated = name != calc.end() && *name == it->first;
    if (!calculated && it->second.source != "system")
      it = all.erase(it);
    else
      ++it;
  }
  return all;
}

std::optional<Snapshots> sim_pass(CollectRuntime& runtime, const Pass& pass,
                                  std::span<const Screen> screens) {
  {
    const std::string now = local_time_text(runtime);
    const auto records = runtime.channel_status.lock();
    for (const ChannelConfig& channel : pass.channels) {
      auto it = records->find(channel.id);
      if (it == records->end())
        it = records
                 ->emplace(channel.id, ChannelRuntime::fresh(channel, channel_fingerprint(channel)))
                 .first;
      // This path runs when every enabled channel is simulated, so there is no read that could
      // fail and being enabled is enough to count as online.
      it->second.online = channel.enabled;
      it->second.last_ok_at = now;
    }
  }
  const TagTableView& table = *pass.table;
  // Moved out so that the lock is held for the move alone and not during the evaluation; the
  // filled samples are put back at the end for the next pass to reuse.
  UltoSamples calc = std::move(*runtime.calc_samples.lock());
  calc_records(runtime, table.index, table.calc, table.calc_cells, nullptr,
               pass.files.listing.get(), calc);
  std::optional<Snapshots> out;
  {
    // The room's lock is released at the end of this statement, before the store is locked, so the
    // two are not held together.
    Snapshots room = std::move(*runtime.snapshot_room.lock());
    const auto store = runtime.realtime.lock();
    if (!must_discard(runtime, pass)) {
      // Snapshots left from an earlier pass stay in place to be written over; resizing adds or
      // drops entries until there is one per screen.
      out.emplace(std::move(room)).resize(screens.size());
      // The shared definitions the screens were copied from, when the pass
      // has them: the simulator then skips what it derived from unchanged ones.
      const ScreenListing* listing = pass.files.listing.get();
      // The listing is used by position, so it counts only when it has as many entries as
      // `screens`; otherwise the store gets null for each screen.
      const bool documents = listing != nullptr && listing->screens.size() == screens.size();
      for (std::size_t i = 0; i < screens.size(); ++i)
        store->poll_sim(screens[i], calc, (*out)[i], documents ? listing->screens[i] : nullptr);
    }
  }
  *runtime.calc_samples.lock() = std::move(calc);
  return out;
}

// What the planning of a channel pass decided.
struct ChannelPlan {
  // Shared, so the plan stays alive through the reads even if the runtime's cache moves on to a
  // newer one.
  std::shared_ptr<const PlannedModes> modes;
  // Keys and pointers borrow from the pass's `channels`, so the Pass must outlive this plan.
  std::unordered_map<std::string_view, const ChannelConfig*> channel_index;
  // Channel id -> the tags read on it now, in name order.
  std::map<std::string, std::vector<std::string>, std::less<>> groups;
  // Wanted names on simulated channels: they are in no read group and go straight to the snapshot
  // builder.
  NameSet sim_tags;
};

// The names this pass wants, before poll intervals and channels count.
std::set<std::string> collect_set(CollectRuntime& runtime, const CollectModePlan& plan,
                                  std::span<const Screen> screens, bool scheduled) {
  // Take A as proactive, B as reactive and C as on-demand, all on one screen. A tick with nobody
  // watching wants A, a tick with the screen open wants A and B, and an explicit pass over that
  // screen also wants A and B.
  std::set<std::string> wanted = plan.proactive_tags;
  if (scheduled) {
    const std::set<std::string> watched = active_subscriptions(runtime);
    bool tag_list_open = false;
    {
      const auto until = runtime.tag_view_until.lock();
      tag_list_open = until->has_value() && **until > runtime.clock.monotonic();
    }
    for (const std::string& id : watched) {
      const auto it = plan.screen_tags.find(id);
      // A subscription can name a screen the plan does not know; it adds nothing.
      if (it == plan.screen_tags.end()) continue;
      for (const std::string& tag : it->second)
        if (plan.reactive_tags.contains(tag)) wanted.insert(tag);
    }
    // The open tag list counts as a view of every reactive tag, whichever screens are open.
    if (tag_list_open) wanted.insert(plan.reactive_tags.begin(), plan.reactive_tags.end());
  } else {
    // An explicit pass goes by the screens it was given and ignores who is watching.
    for (const Screen& screen : screens) {
      const auto it = plan.screen_tags.find(screen.id);
      if (it == plan.screen_tags.end()) continue;
      for (const std::string& tag : it->second)
        if (!plan.on_demand_tags.contains(tag)) wanted.insert(tag);
    }
  }
  return wanted;
}

ChannelPlan plan_pass(CollectRuntime& runtime, const Pass& pass, std::span<const Screen> screens,
                      bool scheduled) {
  ChannelPlan out;
  out.modes = planned_modes(runtime, screens, pass.files, pass.config);
  const CollectModePlan& plan = out.modes->plan;
  const std::set<std::string> wanted = collect_set(runtime, plan, screens, scheduled);
  // One start time serves the whole plan, so tags with equal intervals fall due together.
  const MonoTime tick_start = runtime.clock.monotonic();
  for (const ChannelConfig& channel : pass.channels) out.channel_index[channel.id] = &channel;

  const auto records = runtime.channel_status.lock();
  // Records for all channels are made up front, because the loop below dereferences the lookup of
  // a channel's record without checking it.
  for (const ChannelConfig& channel : pass.channels)
    if (!records->contains(channel.id))
      records->emplace(channel.id, ChannelRuntime::fresh(channel, channel_fingerprint(channel)));
  for (const std::string& tag : wanted) {
    const auto placed = plan.tag_channels.find(tag);
    const std::string_view channel_id =
        placed == plan.tag_channels.end() ? kFallbackChannel : std::string_view(placed->second);
    const auto found = out.channel_index.find(channel_id);
    // The plan may name a channel the settings lack, and the fallback channel need not be
    // configured either; such a tag is not read in this pass.
    if (found == out.channel_index.end()) continue;
    const ChannelConfig& channel = *found->second;
    if (!channel.enabled) continue;  // reported as disabled after the reads
    if (channel.kind == ChannelKind::sim) {
      out.sim_tags.insert(tag);
      continue;
    }
    const auto def = pass.tag_index().find(tag);
    // A tag in the table brings its own interval, a name the table lacks takes the channel's
    // default, and both are clamped.
    const std::uint64_t interval_ms = std::clamp(
        def == pass.tag_index().end() ? channel.default_poll_ms : def->second->poll_interval_ms,
        kMinPollMs, kMaxPollMs);
    ChannelRuntime& rec = records->find(channel.id)->second;
    auto due = rec.bucket_due.find(tag);
    // A tag is due again at exactly its due time: with a start at 1000 ms and an interval of 500
    // ms, a tick at 1400 ms skips it and one at 1500 ms reads it. An explicit pass ignores due
    // times.
    if (scheduled && due != rec.bucket_due.end() && tick_start < due->second) continue;
    out.groups[channel.id].push_back(tag);
    // Counted from this tick's start, not from the missed due time, so a late loop does not catch
    // up with a burst of reads. Explicit passes move it too, which spares the next tick a repeated
    // read.
    const MonoTime next = tick_start + std::chrono::milliseconds(interval_ms);
    if (due == rec.bucket_due.end())
      rec.bucket_due.emplace(tag, next);
    else
      due->second = next;
  }
  // A due time not later than this tick's start means "due" exactly as a
  // missing one does, so dropping it changes no read; kept, it would hold the
  // loop's wait at its shortest for as long as nothing reads the tag again.
  for (auto& [id, rec] : *records)
    std::erase_if(rec.bucket_due, [&](const auto& entry) { return entry.second <= tick_start; });
  return out;
}

// Stands in for a tag without a reading: no value, just the time and a quality that tells why.
UltoSample made_up(const std::string& tag, const std::string& time, PointQuality quality) {
  return UltoSample{tag, time, std::nullopt, quality};
}

quarn_core::Async<std::optional<Snapshots>> channel_pass(CollectRuntime& runtime, const Pass& pass,
                                                         std::span<const Screen> screens,
                                                         bool scheduled) {
  const ChannelPlan plan = plan_pass(runtime, pass, screens, scheduled);
  const std::string time = local_time_text(runtime);
  UltoSamples samples;
  std::map<std::string, std::string, std::less<>> sources;

  // Channels are read one after another, since each read is awaited before the next begins.
  for (const auto& [id, names] : plan.groups) {
    const ChannelConfig& channel = *plan.channel_index.at(id);
    const std::string source = channel.kind == ChannelKind::ulto ? "ulto" : channel.protocol;
    const auto outcome =
        co_await collect_channel(runtime, channel, names, pass.tag_index(), !scheduled);
    for (const std::string& tag : names) {
      UltoSample sample;
      // Each requested name gets a sample whatever happens. A failed read marks the whole group,
      // as not initialised for a gateway channel without an address and as disconnected otherwise;
      // a name absent from a successful read is marked as not existing.
      if (!outcome) {
        const bool no_address = channel.kind == ChannelKind::ulto && channel.ulto_url().empty();
        sample = made_up(tag, time,
                         no_address ? PointQuality::not_inited : PointQuality::device_disconnect);
      } else if (const auto it = outcome->find(tag); it != outcome->end()) {
        sample = it->second;
      } else {
        sample = made_up(tag, time, PointQuality::not_exist);
      }
      samples.insert_or_assign(tag, std::move(sample));
      sources.insert_or_assign(tag, source);
    }
  }
  // Tags planned on disabled channels are marked in every pass, wanted or not. This cannot
  // overwrite a reading from above, because plan_pass puts no tag of a disabled channel into a
  // group.
  for (const auto& [tag, channel_id] : plan.modes->plan.tag_channels) {
    const auto found = plan.channel_index.find(channel_id);
    if (found == plan.channel_index.end() || found->second->enabled) continue;
    samples.insert_or_assign(tag, made_up(tag, time, PointQuality::device_disconnect));
    sources.insert_or_assign(tag, "disabled");
  }

  UltoSamples latest;
  {
    const auto store = runtime.realtime.lock();
    // Checked before the first write, so samples read under replaced settings do not reach the
    // store.
    if (must_discard(runtime, pass)) {
      runtime_log().debug("采集途中数据源配置已变，丢弃本轮结果重采");
      co_return std::nullopt;
    }
    for (auto& [tag, sample] : samples) {
      const auto source = sources.find(tag);
      // The store takes one source name per call, so each tag is handed over on its own.
      UltoSamples one;
      one.emplace(tag, sample);
      store->upsert_external_samples(std::move(one), source == sources.end()
                                                         ? std::string_view("external")
                                                         : std::string_view(source->second));
    }
    // Copied under the same lock as the writes, so no other writer gets in between; the lock is
    // then released before the next await.
    latest = store->latest();
  }

  // The system tags list the screens and read the engines.
  const UltoSamples calc = co_await quarn_core::run_blocking(
      [&runtime, &pass, &samples] { return as_samples(pass_calc_values(runtime, pass, samples)); });
  // The pass's own plan: the list reads nothing from disk.
  const std::vector<ChannelStatus> statuses = channel_list(runtime, *plan.modes);
  const CommStatus comm = channels_comm_status(statuses);

  Snapshots out;
  out.reserve(screens.size());
  // The settings are not checked again here: the samples are already stored, so the pass stands
  // from now on.
  const auto store = runtime.realtime.lock();
  for (const Screen& screen : screens)
    out.push_back(store->apply_multi_channel_poll(screen, latest, calc, plan.sim_tags, comm));
  co_return out;
}

// The single-gateway pass of an explicit collect under the old settings
// without channels: every needed name in one read through the runtime's link,
// whatever the outcome recorded on the implicit channel and shown on every
// screen.
quarn_core::Async<std::optional<Snapshots>> legacy_gateway_pass(CollectRuntime& runtime,
                                                                const Pass& pass,
                                                                std::span<const Screen> screens) {
  // Files that could not be supplied are passed on as null pointers.
  const std::vector<std::string> names = legacy_read_set(
      screens, pass.tags(), pass.calc_names(), pass.files.rules.get(),
      pass.files.history_groups.get(), pass.files.oee_config.get());
  const MonoTime start = runtime.clock.monotonic();
  const auto outcome = co_await read_ulto_link(runtime, pass.config.ulto_url, names);
  const std::uint64_t duration = elapsed_ms(start, runtime.clock.monotonic());

  // Also when nothing was read: the channel list shows why.
  if (!pass.channels.empty()) {
    // With no channels configured, the first of the effective channels is the implicit one that
    // stands for the gateway.
    const ChannelConfig& first = pass.channels.front();
    // Locked after the read has returned, so the channel list is not blocked while the gateway
    // answers.
    const auto records = runtime.channel_status.lock();
    auto it = records->find(first.id);
    if (it == records->end())
      it = records->emplace(first.id, ChannelRuntime::fresh(first, channel_fingerprint(first)))
               .first;
    if (outcome)
      it->second.record_success(duration, runtime.clock);
    else
      (void)it->second.record_failure(outcome.error(), duration, runtime.clock);
  }

  const UltoSamples calc = co_await quarn_core::run_blocking([&runtime, &pass, &outcome] {
    const TagTableView& table = *pass.table;
    UltoSamples samples;
    // After a failed read the formulas get a null pointer in place of samples; the calculated tags
    // are still evaluated.
    calc_records(runtime, table.index, table.calc, table.calc_cells,
                 outcome ? &*outcome : nullptr, pass.files.listing.get(), samples);
    return samples;
  });
  Snapshots out;
  out.reserve(screens.size());
  const auto store = runtime.realtime.lock();
  if (must_discard(runtime, pass)) {
    runtime_log().debug("采集途中数据源配置已变，丢弃本轮结果重采");
    co_return std::nullopt;
  }
  // The outcome is stored together with the requested names, so the store is told of a failed read
  // as well as of a good one.
  store->record_ulto_samples(names, outcome);
  for (const Screen& screen : screens)
    out.push_back(store->apply_ulto_poll(screen, pass.config.ulto_url, outcome, calc));
  co_return out;
}

// Also true for an empty list and when every real channel is disabled; the pass is then simulated
// and nothing is read from a device.
bool sim_only(std::span<const ChannelConfig> channels) {
  return std::none_of(channels.begin(), channels.end(), [](const ChannelConfig& c) {
    return c.enabled && c.kind != ChannelKind::sim;
  });
}

}  // namespace

CommStatus channels_comm_status(std::span<const ChannelStatus> channels) {
  // Disabled and simulated channels are left out of the counts, the label and the detail text.
  std::vector<const ChannelStatus*> counted;
  for (const ChannelStatus& c : channels)
    if (c.enabled && c.kind != ChannelKind::sim) counted.push_back(&c);
  const std::size_t n = counted.size();
  const auto k = static_cast<std::size_t>(std::count_if(
      counted.begin(), counted.end(), [](const ChannelStatus* c) { return c->online; }));

  CommStatus out;
  // A lone gateway channel gets its own wording, with its round-trip time when online and its last
  // error, or a fixed text when it has none, when offline.
  if (n == 1 && counted.front()->kind == ChannelKind::ulto) {
    const ChannelStatus& c = *counted.front();
    out.mode = "ulto";
    out.online = c.online;
    out.label = c.online ? "ULTO 实时" : "ULTO 离线";
    out.detail = c.online ? fmt::format("通道「{}」在线（{}ms）", c.name, c.last_rtt_ms)
                          : c.last_err.value_or("ULTO 通道离线");
    return out;
  }
  // A single channel of another kind gives its protocol as the mode. Three counted channels with
  // two online give "multi", the partly-offline label with 2/3, and online as true.
  out.mode = n == 0 ? "sim" : n == 1 ? counted.front()->protocol : "multi";
  if (k == n)
    out.label = fmt::format("多通道在线（{}/{}）", k, n);
  else if (k > 0)
    out.label = fmt::format("部分通道离线（{}/{}）", k, n);
  else
    out.label = fmt::format("通道离线（0/{}）", n);
  for (const ChannelStatus* c : counted) {
    if (!out.detail.empty()) out.detail += " · ";
    out.detail += c->online ? fmt::format("{} 在线({}ms)", c->name, c->last_rtt_ms)
                            : fmt::format("{} 离线", c->name);
  }
  // One reachable channel is enough to count as online.
  out.online = k > 0;
  return out;
}

quarn_core::Async<Snapshots> collect_once(CollectRuntime& runtime, std::span<const Screen> screens,
                                          bool scheduled) {
  // There is no exit condition because must_discard is false on the last attempt, so that attempt
  // returns a result.
  for (int attempt = 1;; ++attempt) {
    // Made anew for each attempt, so nothing copied under the replaced settings carries over.
    Pass pass;
    // Reading the project files, simulating and recording block or take CPU
    // time in proportion to the project: they run on the blocking pool, so the
    // loop that asked for the pass keeps serving.
    co_await quarn_core::run_blocking([&] { prepare(runtime, attempt, pass, screens); });
    std::optional<Snapshots> done;
    // Tested first, so a project without an enabled real channel is simulated whatever its mode
    // and whoever asked for the pass.
    if (sim_only(pass.channels)) {
      done = co_await quarn_core::run_blocking([&] { return sim_pass(runtime, pass, screens); });
    } else if (pass.config.channels.empty() &&
               pass.config.mode == quarn_core::channel::DatasourceMode::ulto && !scheduled) {
      // Reached by explicit passes alone; a scheduled tick under the same settings takes the
      // channel path, where poll intervals count.
      done = co_await legacy_gateway_pass(runtime, pass, screens);
    } else {
      done = co_await channel_pass(runtime, pass, screens, scheduled);
    }
    if (!done) continue;
    // Discarded attempts do not get here, so each call records one pass. The recording is awaited,
    // so it is finished when the caller gets the snapshots.
    co_await quarn_core::run_blocking([&] {
      runtime.recorder->record_tick(runtime, screens, *done, pass.files);
    });
    // Moved out last, since the recorder works on the same snapshots by reference.
    co_return std::move(*done);
  }
}

}  // namespace halvane::runtime
