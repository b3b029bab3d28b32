/*
 * Runs a live test of one configured channel and turns the outcome into one common result,
 * whatever kind of driver did the work. The route handler passes the path id to `probe_channel`,
 * which copies the channel out of the settings, starts a timer and branches on the kind: a fixed
 * simulator result, the gateway client's result moved into the common shape, or calls to a driver
 * plugin. The plugin branch calls the probe tool first and asks for points only after a readable
 * answer. The branches leave the channel id and latency unset; `probe_channel` fills both in last.
 */
#include "server/channels/probe_channel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "collect/realtime/driver_calls.hpp"
#include "collect/ulto/timestamp.hpp"
#include "core/clock.hpp"
#include "core/json/value.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/about/health_info.hpp"
#include "server/app_state.hpp"
#include "server/channels/probe_result.hpp"
#include "server/http/error_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"

namespace halvane::channels {
namespace {

namespace json = quarn_core::json;
using quarn_collect::driver::DriverError;
using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using quarn_plugins::host::PluginHost;
using std::chrono::milliseconds;

// A plugin probe waits at least this long, even for a channel whose reads
// get less.
constexpr milliseconds kPluginProbeFloor{1000};
// The port a plugin endpoint shows when `params` gives none that fits.
constexpr std::uint64_t kDefaultPort = 502;

std::uint64_t whole_ms(std::chrono::steady_clock::time_point start,
                       std::chrono::steady_clock::time_point end) {
  // Keeps a negative span from wrapping to a huge unsigned number in the cast below. Fractions are
  // cut off, so 1.9 ms reads as 1 and anything under a millisecond as 0.
  if (end <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(end - start).count());
}

// Local wall-clock text for display. Latency is measured on the steady clock instead, which a
// clock adjustment cannot move.
std::string clock_now() {
  return quarn_collect::ulto::local_clock_text(quarn_core::system_clock().local_now());
}

// Answers without contacting anything, so it is always online and offers no points.
ChannelProbeResult sim_probe() {
  ChannelProbeResult out;
  out.online = true;
  out.endpoint = "内置仿真";
  out.version = std::string(about::kProductVersion);
  out.time = clock_now();
  out.message = "内置工业仿真通道运行正常（只读）";
  return out;
}

// Taken by value so that the texts and the point list can be moved instead of copied.
ChannelProbeResult from_gateway(quarn_collect::realtime::UltoProbeResult probe) {
  ChannelProbeResult out;
  out.online = probe.online;
  out.endpoint = std::move(probe.base_url);
  out.version = std::move(probe.version);
  out.time = std::move(probe.time);
  out.message = std::move(probe.message);
  out.tag_count = probe.tag_count;
  out.tags = std::move(probe.tags);
  return out;
}

// The channel's `timeout_ms` when above the floor, else the floor.
milliseconds plugin_timeout(std::uint64_t timeout_ms) {
  // The setting is unsigned but the duration's count is signed. Without the clamp, a huge setting
  // could turn negative in the cast and end up as the floor. Examples: 300 gives 1000 ms, 5000
  // stays 5000 ms.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max());
  const milliseconds t(static_cast<milliseconds::rep>(std::min(timeout_ms, kMax)));
  return std::max(t, kPluginProbeFloor);
}

// Kept out of the coroutines: g++ 12 cannot compile initializer lists there.
json::Value probe_arguments(const json::Value& params) { return json::Object{{"params", params}}; }

// `online` keeps its default of false. The endpoint comes from the channel's own settings because
// this also serves the case where no driver spec was found.
ChannelProbeResult plugin_failed(const ChannelConfig& channel, const DriverError& error) {
  ChannelProbeResult out;
  out.endpoint = channel.protocol;
  out.message = error.text();
  return out;
}

// Null stands for no object, no such key or a value that is not text alike. The pointer refers
// into `object`, so it must not be kept longer than that object.
const std::string* string_member(const json::Object* object, std::string_view key) {
  if (!object) return nullptr;
  const json::Value* v = object->find(key);
  return v ? v->if_string() : nullptr;
}

std::string non_empty_member(const json::Object* object, std::string_view key) {
  const std::string* s = string_member(object, key);
  return s && !s->empty() ? *s : std::string();
}

// `host:port` from the channel's params, the driver's protocol without a host.
std::string plugin_endpoint(const json::Value& params, const std::string& protocol) {
  const json::Object* p = params.if_object();
  const std::string* host = string_member(p, "host");
  // Past this check `p` cannot be null, since `string_member` gives null for a null object. The
  // port lookup below relies on that.
  if (!host) return protocol;
  const json::Value* port = p->find("port");
  // Only a port stored as an unsigned integer counts. Host "plc1" with port 1502 shows
  // "plc1:1502"; with the text "1502" or no port it shows "plc1:502".
  const std::uint64_t shown =
      port && port->kind() == json::Kind::u64 ? port->as_u64() : kDefaultPort;
  return fmt::format("{}:{}", *host, shown);
}

// What the probe answer says; `detail`, once present, decides the message
// even when it is no text.
ChannelProbeResult read_probe_answer(const json::Value& answer, const json::Value& params,
                                     const std::string& protocol) {
  const json::Object* a = answer.if_object();
  ChannelProbeResult out;
  // An answer that is no object, or whose `online` is missing or not a boolean, leaves the channel
  // offline.
  if (a)
    if (const json::Value* online = a->find("online"); online && online->is_bool())
      out.online = online->as_bool();
  out.version = non_empty_member(a, "version");
  out.time = non_empty_member(a, "time");
  // Depends on `online`, so it has to come after the block above.
  const std::string fallback = out.online ? "连接正常" : "设备未连通";
  // Presence is tested apart from type: `detail` 5 next to `message` "ok" gives the fallback text,
  // not "ok". `message` is consulted only when the key `detail` is absent.
  if (a && a->contains("detail")) {
    const std::string* detail = string_member(a, "detail");
    out.message = detail ? *detail : fallback;
  } else {
    const std::string* message = string_member(a, "message");
    out.message = message ? *message : fallback;
  }
  out.endpoint = plugin_endpoint(params, protocol);
  return out;
}

// The browsed points; any failure leaves none and is not reported.
quarn_core::Async<std::vector<ExternalTagInfo>> browse_points(PluginHost& host,
                                                              const std::string& plugin_id,
                                                              const json::Value& arguments,
                                                              milliseconds timeout) {
  std::vector<ExternalTagInfo> none;
  // Looked up again: the plugin may have gone while the probe ran.
  const auto spec = host.records().driver_spec(plugin_id);
  // Browsing is optional for a driver; one that declares no browse tool simply yields no points.
  if (!spec || !spec->spec.browse) co_return none;
  auto called =
      co_await host.caller().call_tool_timeout(plugin_id, *spec->spec.browse, arguments, timeout);
  if (!called) co_return none;
  auto points = quarn_collect::driver::decode_browse_reply(*called);
  if (!points) co_return none;
  co_return std::move(*points);
}

quarn_core::Async<ChannelProbeResult> probe_plugin(PluginHost& host, const ChannelConfig& channel,
                                                   const std::string& plugin_id) {
  // The probe call and the browse call each get this full timeout, not a shared budget, so the two
  // together may wait up to about twice as long.
  const milliseconds timeout = plugin_timeout(channel.timeout_ms);
  const auto spec = host.records().driver_spec(plugin_id);
  if (!spec)
    co_return plugin_failed(channel, DriverError::InvalidConfig(
                                         fmt::format("驱动插件「{}」未安装或已停用", plugin_id)));
  const json::Value arguments = probe_arguments(channel.params);
  auto called =
      co_await host.caller().call_tool_timeout(plugin_id, spec->spec.probe, arguments, timeout);
  if (!called)
    co_return plugin_failed(channel, DriverError::Communication(called.error().message()));
  // The call can succeed and still carry a failure: `called` covers the transport, `answer` the
  // reply's content. Both end as an offline result.
  auto answer = parse_driver_reply(*called);
  if (!answer) co_return plugin_failed(channel, answer.error());
  ChannelProbeResult out = read_probe_answer(*answer, channel.params, spec->spec.protocol);
  // Whatever `online` said.
  out.tags = co_await browse_points(host, plugin_id, arguments, timeout);
  // Counted after the assignment above, so the number always matches the list, 0 after a failed
  // browse.
  out.tag_count = out.tags.size();
  co_return out;
}

}  // namespace

// `id` is taken by value so that it lives in the coroutine's frame across suspensions. `state` is
// only referenced and must outlive the returned task.
quarn_core::Async<http::Response> probe_channel(const AppState& state, std::string id) {
  // A copy: no lock is held while the driver works.
  std::vector<ChannelConfig> channels =
      runtime::collect_config(*state.runtime).effective_channels();
  const auto found = std::ranges::find(channels, id, &ChannelConfig::id);
  if (found == channels.end())
    co_return http::error_reply(
        quarn_core::Error(quarn_core::ErrorKind::not_found, fmt::format("找不到通道「{}」", id)));
  // Moves from the local copy, not from the live settings. `channel` stays in this frame, which
  // keeps the references handed to `probe_plugin` valid while it is suspended.
  const ChannelConfig channel = std::move(*found);
  // Started after the lookup, so the latency covers the driver's work alone; for a plugin that
  // includes browsing its points.
  const auto start = std::chrono::steady_clock::now();

  ChannelProbeResult out;
  if (channel.kind == ChannelKind::sim) {
    out = sim_probe();
  } else if (channel.kind == ChannelKind::ulto) {
    out = from_gateway(co_await quarn_collect::realtime::probe_ulto(channel.ulto_url()));
  } else {
    // Every kind other than the two above is handled as a plugin, and the id must be there before
    // it is dereferenced below.
    if (!channel.plugin_id)
      co_return http::error_reply(
          quarn_core::Error(quarn_core::ErrorKind::invalid_input, "通道缺少 plugin_id"));
    out = co_await probe_plugin(*state.plugins, channel, *channel.plugin_id);
  }
  out.channel_id = channel.id;
  out.latency_ms = whole_ms(start, std::chrono::steady_clock::now());
  co_return http::typed_reply(out);
}

quarn_core::Async<http::Response> probe_channel_route(const AppState& state,
                                                      http::Request& request) {
  // A missing path parameter becomes an empty id and goes through the same lookup as any other.
  std::string id(request.param("id").value_or(""));
  co_return co_await probe_channel(state, std::move(id));
}

}  // namespace halvane::channels
