/*
 * Reads a list of named tags once and gathers the answers in one map. Names the tag table knows as
 * a kind other than io are answered from a single shared evaluation of the live values; the rest
 * are grouped by channel and read with one collect_channel call per group. Good channel samples
 * also go into the runtime's realtime store, and the alarm evaluation waits until all groups are
 * done so that it runs once for the whole request. The answer is then drawn from the map by
 * walking the names again.
 */
#include "server/runtime/read_tags_now.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "collect/ulto/timestamp.hpp"
#include "core/async/run_blocking.hpp"
#include "core/text/white_space.hpp"
#include "server/project/project_file_cache.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/runtime/calc_tags.hpp"
#include "server/runtime/channel_runtime.hpp"
#include "server/runtime/collect_channel.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/config_reloads.hpp"
#include "server/runtime/runtime_reads.hpp"

namespace halvane::runtime {
namespace {

using quarn_collect::ulto::UltoSamples;
using quarn_core::channel::ChannelKind;
using quarn_core::screen::PointQuality;
using quarn_core::tag_table::TagKind;
using Results = std::map<std::string, TagReadResult, std::less<>>;

// Gives a result without values and with latency 0; callers also use it as the base they fill
// values into.
TagReadResult unread(std::string tag, std::string channel_id, PointQuality quality,
                     const std::string& stamp, std::optional<std::string> error = std::nullopt) {
  return TagReadResult{.tag = std::move(tag),
                       .channel_id = std::move(channel_id),
                       .updated_at = stamp,
                       .error = std::move(error),
                       .quality = quality};
}

}  // namespace

http::Async<std::vector<TagReadResult>> read_tags_now(CollectRuntime& runtime,
                                                      std::vector<std::string> names) {
  const CollectConfig config = collect_config(runtime);
  const std::vector<ChannelConfig> channels = config.effective_channels();
  const std::string default_id = config.default_channel_id();
  std::map<std::string_view, const ChannelConfig*, std::less<>> channel_index;
  // Keys and pointers refer into `channels`, which must stay unchanged while the index is in use.
  // Of two channels with the same id, the later one wins.
  for (const ChannelConfig& channel : channels) channel_index.insert_or_assign(channel.id, &channel);

  // An unreadable table reads every name from the default channel; the tag
  // endpoints report the table's fault themselves.
  const std::shared_ptr<const std::vector<TagDef>> table =
      co_await quarn_core::run_blocking([&runtime] {
        auto loaded = runtime.files->tags(*runtime.data_dir, runtime.screen_cache->version());
        return loaded ? std::move(*loaded) : std::make_shared<const std::vector<TagDef>>();
      });
  const std::vector<TagDef>& tags = *table;
  const TagIndex tag_index = index_tags(tags);
  const std::string stamp = quarn_collect::ulto::local_clock_text(runtime.clock.local_now());

  Results results;
  std::optional<LiveValues> live;  // computed for the first tag that needs it
  std::map<std::string, std::vector<std::string>, std::less<>> groups;
  std::set<std::string, std::less<>> grouped;
  for (const std::string& requested : names) {
    std::string name(quarn_core::text::trim(requested));
    // `results` holds names already answered and `grouped` those waiting for a channel, so "T1"
    // and " T1 " lead to one read.
    if (name.empty() || results.contains(name) || grouped.contains(name)) continue;
    const auto def = tag_index.find(name);
    // A name the table does not know falls through to the channel path and, having no channel of
    // its own, is read from the default one.
    if (def != tag_index.end() && def->second->kind != TagKind::io) {
      // Lists the screens and reads the engines for the system tags.
      if (!live)
        live = co_await quarn_core::run_blocking(
            [&runtime, &tags] { return evaluate_calc_tags(runtime, tags); });
      const auto value = live->find(name);
      // A defined tag that is absent from the live values keeps not_inited, no value and the time
      // of this call.
      TagReadResult result = unread(name, {}, PointQuality::not_inited, stamp);
      if (value != live->end()) {
        // A live value has no separate channel reading, so both fields get the same value.
        result.raw_value = result.value = value->second.value;
        result.quality = value->second.quality;
        result.updated_at = value->second.updated_at;
      }
      results.emplace(std::move(name), std::move(result));
      continue;
    }
    std::string_view channel_id;
    if (def != tag_index.end()) channel_id = quarn_core::text::trim(def->second->channel_id);
    // A tag whose channel is blank or not configured is read from the default channel: with only
    // "c1" configured, a tag on "c9" goes to the default id.
    if (channel_id.empty() || !channel_index.contains(channel_id)) channel_id = default_id;
    groups[std::string(channel_id)].push_back(name);
    grouped.insert(std::move(name));
  }

  bool stored = false;
  for (const auto& [id, group] : groups) {
    const auto found = channel_index.find(id);
    if (found == channel_index.end()) {
      // Only while the effective list could be empty, which it never is.
      for (const std::string& name : group)
        results.emplace(name, unread(name, id, PointQuality::not_exist, stamp,
                                     fmt::format("通道「{}」不存在", id)));
      continue;
    }
    const ChannelConfig& channel = *found->second;
    const MonoTime start = runtime.clock.monotonic();
    const auto read = co_await collect_channel(runtime, channel, group, tag_index, true);
    // Measured over the whole group: ten tags read in 40 ms each report 40, not 4.
    const std::uint64_t latency = elapsed_ms(start, runtime.clock.monotonic());
    const std::string source = channel.kind == ChannelKind::ulto ? "ulto" : channel.protocol;

    UltoSamples good;
    for (const std::string& name : group) {
      TagReadResult result;
      // One failed read marks the whole group as disconnected with the same error text; the loop
      // then goes on to the next channel.
      if (!read) {
        result = unread(name, id, PointQuality::device_disconnect, stamp, read.error().text());
      } else if (const auto sample = read->find(name); sample == read->end()) {
        // The channel answered but left this tag out, so it gets not_exist without an error text.
        result = unread(name, id, PointQuality::not_exist, stamp);
      } else {
        result = unread(name, id, sample->second.quality, sample->second.time);
        // A sample of any other quality passes on its quality and time but no value, and is not
        // stored.
        if (sample->second.quality == PointQuality::good) {
          const auto def = tag_index.find(name);
          result.raw_value = sample->second.value;
          result.value = engineering_value(def == tag_index.end() ? nullptr : def->second, name,
                                           sample->second.value, sample->second.quality,
                                           sample->second.time, source)
                             .value;
          // The store gets the channel's own sample, not the engineering value computed above.
          good.insert_or_assign(name, sample->second);
        }
      }
      result.latency_ms = latency;
      results.insert_or_assign(name, std::move(result));
    }
    if (!good.empty()) {
      runtime.realtime.lock()->upsert_external_samples(std::move(good), source);
      // Set only when a good sample was stored; without one the alarm evaluation is skipped.
      stored = true;
    }
  }

  // Re-reads the rules, lists the screens and writes the alarm database.
  if (stored)
    co_await quarn_core::run_blocking([&runtime, &tags] {
      const auto rules = reload_alarm_rules(runtime);
      (void)runtime.recorder->evaluate_alarms(runtime, tags, rules.get(), std::nullopt);
    });

  std::vector<TagReadResult> out;
  out.reserve(results.size());
  for (const std::string& requested : names) {
    const auto it = results.find(quarn_core::text::trim(requested));
    if (it == results.end()) continue;
    // Moving the result out and erasing it makes a repeated name find nothing: "b", "a", " b"
    // answers b, then a.
    out.push_back(std::move(it->second));
    results.erase(it);
  }
  co_return out;
}

}  // namespace halvane::runtime
