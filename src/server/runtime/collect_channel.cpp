/*
 * Reads a set of tags through one channel and keeps that channel's live record up to date.
 * collect_channel turns away disabled channels and, unless forced, those in back-off, then reads
 * by kind: simulated values, the gateway client or a plugin's read tool. Read outcomes go through
 * record, which stores what backing_off consults on the next call; some refusals return earlier
 * and leave the back-off untouched. The records are shared under the lock of
 * runtime.channel_status, which each helper takes for itself and releases before a read is
 * awaited.
 */
#include "server/runtime/collect_channel.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "collect/driver/plugin_reply.hpp"
#include "collect/realtime/driver_calls.hpp"
#include "collect/ulto/timestamp.hpp"
#include "core/json/value.hpp"
#include "core/record/words.hpp"
#include "core/text/white_space.hpp"
#include "plugins/host/plugin_host.hpp"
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
using quarn_collect::ulto::UltoSample;
using quarn_collect::ulto::UltoSamples;
using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using Outcome = DriverResult<UltoSamples>;

std::string now_text(const quarn_core::Clock& clock) {
  return quarn_collect::ulto::local_clock_text(clock.local_now());
}

// The stored error of a running back-off with the note of the time left, or
// none when the channel may be asked.
std::optional<DriverError> backing_off(CollectRuntime& runtime, const ChannelConfig& channel,
                                       const std::string& fingerprint) {
  const auto records = runtime.channel_status.lock();
  const auto it = records->find(channel.id);
  if (it == records->end()) return std::nullopt;
  const ChannelRuntime& rec = it->second;
  // A back-off belongs to the settings that failed. Once the fingerprint differs it no longer
  // applies, so an edited channel is asked at once.
  if (rec.fingerprint != fingerprint || !rec.next_retry || !rec.last_err) return std::nullopt;
  const MonoTime now = runtime.clock.monotonic();
  // The channel may be asked from the very instant the back-off ends, so the time left passed on
  // below is above zero.
  if (now >= *rec.next_retry) return std::nullopt;
  return retry_text(DriverError::Communication(*rec.last_err), *rec.next_retry - now);
}

// Finds the channel's record or adds a fresh one. The caller must hold the lock for as long as it
// uses the reference. A record already there is returned even when its fingerprint is another, so
// callers compare it themselves.
ChannelRuntime& record_of(std::map<std::string, ChannelRuntime, std::less<>>& records,
                          const ChannelConfig& channel, const std::string& fingerprint) {
  auto it = records.find(channel.id);
  if (it == records.end())
    it = records.emplace(channel.id, ChannelRuntime::fresh(channel, fingerprint)).first;
  return it->second;
}

// The gateway client of the channel's current settings, built when there is
// none or the settings changed since; a copy, so no lock is held while it reads.
DriverResult<UltoDriver> gateway_client(CollectRuntime& runtime, const ChannelConfig& channel,
                                        const std::string& fingerprint,
                                        const std::string& address) {
  // Held while the client is built too, so two reads of one channel cannot both build one. The
  // returned copy is made before the lock is released.
  const auto records = runtime.channel_status.lock();
  ChannelRuntime& rec = record_of(*records, channel, fingerprint);
  if (rec.fingerprint != fingerprint || !rec.ulto_driver) {
    rec.fingerprint = fingerprint;
    auto built = UltoDriver::create(address, read_timeout(channel),
                                    {.clock = &runtime.clock, .warn = logging::warn_sink()});
    if (!built) return std::unexpected(std::move(built.error()));
    rec.ulto_driver = std::move(*built);
  }
  return *rec.ulto_driver;
}

Outcome read_sim(const quarn_core::Clock& clock, std::span<const std::string> names,
                 const TagIndex& tags) {
  // Taken once, so all samples of a read carry the same time.
  const std::string time = now_text(clock);
  UltoSamples out;
  for (const std::string& name : names) {
    UltoSample sample{name, time, quarn_core::screen::PointValue(0.0),
                      quarn_core::screen::PointQuality::good};
    const auto def = tags.find(name);
    // The tag's initial value replaces the 0.0; a name without definition, or a tag without an
    // initial value, keeps it.
    if (def != tags.end() && def->second->initial_value) sample.value = def->second->initial_value;
    out.insert_or_assign(name, std::move(sample));
  }
  return out;
}

// The read tool's arguments: the channel's params as they stand and one item
// per name, its address trimmed; a name without definition reads as a float
// at no address.
quarn_core::json::Value read_arguments(const ChannelConfig& channel,
                                       std::span<const std::string> names, const TagIndex& tags) {
  namespace json = quarn_core::json;
  json::Array items;
  items.reserve(names.size());
  for (const std::string& name : names) {
    std::string address;
    std::string_view data_type = "float";
    const auto def = tags.find(name);
    if (def != tags.end()) {
      address = quarn_core::text::trim(def->second->address);
      data_type = quarn_core::record::word_of(def->second->data_type);
    }
    // For example, tag "T1" at address " 40001 " is sent with name "T1", address "40001" and the
    // word of its data type.
    items.emplace_back(
        json::Object{{"name", name}, {"address", std::move(address)}, {"data_type", data_type}});
  }
  return json::Object{{"params", channel.params}, {"tags", std::move(items)}};
}

// Everything after the unrecorded refusals: its outcome is recorded.
http::Async<Outcome> read_plugin(const CollectRuntime& runtime,
                                 quarn_plugins::host::PluginHost& host,
                                 const ChannelConfig& channel, const std::string& plugin_id,
                                 std::span<const std::string> names, const TagIndex& tags) {
  // Nothing to read gives an empty result without looking up the driver or calling the plugin.
  if (names.empty()) co_return UltoSamples{};
  const auto driver = host.records().driver_spec(plugin_id);
  // Looked up on each read, so a plugin disabled since the last one is noticed here. The caller
  // records this failure, so it starts a back-off, though retry_text adds no note to a
  // configuration error.
  if (!driver) {
    co_return std::unexpected(
        DriverError::InvalidConfig(fmt::format("驱动插件「{}」未安装或已停用", plugin_id)));
  }
  auto called = co_await host.caller().call_tool_timeout(
      plugin_id, driver->spec.read, read_arguments(channel, names, tags), read_timeout(channel));
  // Whatever made the call fail is passed on as a communication error, the kind that gets the
  // retry note.
  if (!called) co_return std::unexpected(DriverError::Communication(called.error().message()));
  co_return quarn_collect::driver::read_reply_samples(*called, names, runtime.clock);
}

// Writes the outcome into the channel's record; a failure comes back with the
// note of its back-off. Only the first failure of a run and the first success
// after one are logged.
Outcome record(CollectRuntime& runtime, const ChannelConfig& channel,
               const std::string& fingerprint, MonoTime start, Outcome outcome) {
  // Measured before taking the lock, so waiting for other threads does not count as round-trip
  // time.
  const std::uint64_t duration = elapsed_ms(start, runtime.clock.monotonic());
  bool recovered = false;
  bool first_failure = false;
  std::uint64_t backoff = 0;
  {
    // The lock covers only this block; the flags carry what the log lines need, so logging happens
    // after its release.
    const auto records = runtime.channel_status.lock();
    ChannelRuntime& rec = record_of(*records, channel, fingerprint);
    // Ties the outcome to the settings just used. With the old fingerprint left in place,
    // backing_off would see a mismatch and never hold the channel back.
    if (rec.fingerprint != fingerprint) rec.fingerprint = fingerprint;
    if (outcome) {
      // Must be read before record_success, which resets the count to 0.
      recovered = rec.consecutive_failures != 0;
      rec.record_success(duration, runtime.clock);
    } else {
      backoff = rec.record_failure(outcome.error(), duration, runtime.clock);
      // Read after the increment. In a run of failure, failure, success the count goes 1, 2, 0:
      // the first failure warns, the second is silent, and the success finds 2 and logs the
      // recovery.
      first_failure = rec.consecutive_failures == 1;
    }
  }
  if (outcome) {
    if (recovered) runtime_log().info("通道「{}」已恢复连接", channel.name);
    return outcome;
  }
  if (first_failure)
    runtime_log().warn("通道「{}」采集失败：{}", channel.name, outcome.error().text());
  // The back-off has only just begun, so the note shows its full length: 2 seconds after a first
  // failure, 4 after a second.
  return std::unexpected(retry_text(outcome.error(), std::chrono::seconds(backoff)));
}

}  // namespace

// `force` skips only the back-off: a disabled channel is still refused, and the outcome of a
// forced read is recorded like any other. The arguments are held by reference across the awaits,
// so the caller must keep the channel, names and index alive until the result is in.
http::Async<Outcome> collect_channel(CollectRuntime& runtime, const ChannelConfig& channel,
                                     std::span<const std::string> names, const TagIndex& tags,
                                     bool force) {
  if (!channel.enabled)
    co_return std::unexpected(
        DriverError::Communication(fmt::format("通道「{}」已停用", channel.name)));
  const std::string fingerprint = channel_fingerprint(channel);
  if (!force) {
    if (auto waiting = backing_off(runtime, channel, fingerprint))
      co_return std::unexpected(std::move(*waiting));
  }
  // Started after the back-off check; for a gateway the measured time therefore includes building
  // the client.
  const MonoTime start = runtime.clock.monotonic();

  switch (channel.kind) {
    case ChannelKind::sim:
      co_return record(runtime, channel, fingerprint, start, read_sim(runtime.clock, names, tags));
    case ChannelKind::ulto: {
      const std::string address = channel.ulto_url();
      // Recorded as a failure, so a gateway without an address counts errors and backs off like
      // one that does not answer.
      if (address.empty()) {
        co_return record(runtime, channel, fingerprint, start,
                         std::unexpected(DriverError::InvalidConfig(
                             fmt::format("通道「{}」尚未填写 ULTO 地址", channel.name))));
      }
      auto client = gateway_client(runtime, channel, fingerprint, address);
      // Returned without going through record: no failure is counted and no back-off starts.
      if (!client) co_return std::unexpected(std::move(client.error()));
      Outcome read = co_await quarn_collect::realtime::read_via_driver(*client, names);
      co_return record(runtime, channel, fingerprint, start, std::move(read));
    }
    case ChannelKind::plugin_driver:
      break;
  }

  // The host is shared, so it outlives the read even if replaced meanwhile.
  const std::shared_ptr<quarn_plugins::host::PluginHost> host = runtime.plugins;
  // This refusal and the next are not recorded either, so once a host or plugin id is there the
  // next call is not held up by them.
  if (!host) co_return std::unexpected(DriverError::InvalidConfig("当前运行实例未挂载插件托管器"));
  if (!channel.plugin_id) {
    co_return std::unexpected(
        DriverError::InvalidConfig(fmt::format("通道「{}」缺少 plugin_id", channel.name)));
  }
  Outcome read = co_await read_plugin(runtime, *host, channel, *channel.plugin_id, names, tags);
  co_return record(runtime, channel, fingerprint, start, std::move(read));
}

}  // namespace halvane::runtime
