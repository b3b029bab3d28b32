/*
 * Answers four read queries with one JSON object apiece: the gateway's points, the channels with
 * their health, the protocol reference and a one-off read. The tools that use their arguments take
 * them through the lenient readers, so a value of the wrong type counts as absent. The data comes
 * from a gateway probe, the collection runtime or the plugin host's records, is turned into JSON
 * by the record writer and leaves through tag_result. The state is held by reference across
 * suspension points, so it must outlive the returned coroutine.
 */
#include "server/mcp_api/tag_tools.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collect/realtime/driver_calls.hpp"
#include "core/async/run_blocking.hpp"
#include "core/record/write.hpp"
#include "core/tag_table/poll_intervals.hpp"
#include "core/text/unicode_case.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/app_state.hpp"
#include "server/runtime/protocol_catalogue.hpp"
#include "server/mcp_api/tool_args.hpp"
#include "server/mcp_api/tool_error.hpp"
#include "server/mcp_api/tool_limits.hpp"
#include "server/plugins_api/tool_result.hpp"
#include "server/runtime/collect_loop.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/read_tags_now.hpp"
#include "server/runtime/runtime_reads.hpp"

namespace halvane::mcp_api {

namespace {

namespace json = quarn_core::json;
namespace record = quarn_core::record;
using quarn_collect::ulto::ExternalTagInfo;
using quarn_core::Async;

constexpr std::uint64_t kUltoDefaultLimit = 100;

// Sent word for word, in this order, by policy_value. The text is not derived from the collection
// code, so a change of behaviour there has to be carried over here by hand.
constexpr std::string_view kPolicyRules[] = {
    "auto（推荐）：凡被报警、历史、OEE 引用（含计算点间接依赖）的点自动锁定为 proactive "
    "常采；仅被画面引用的点默认 reactive（打开画面才采、关页 WS 毫秒级退订）；未引用点暂不轮询。",
    "proactive：强制 7×24 按 poll_interval_ms 分桶常采。",
    "reactive：仅在活跃订阅时采（若被报警/历史/OEE 引用仍会自动提升为常采防漏报）。",
    "on_demand：永不周期轮询，仅响应 quarn_read_ondemand 或点表单次直读。",
};

constexpr std::string_view kSystemTagsInfo =
    "引擎自动提供 System_Date / System_Time / System_DateTime / System_Shift / System_ShiftDate "
    "及每条通道的 System_Ch_<id>_Online / LatencyMs / Errors "
    "只读系统变量，可直接用于计算点、画面与报警。";

// Also the answer when tags holds nothing but blanks or non-strings, since arg_names drops those.
const std::string kNoPointMessage = "参数 tags 不能为空，请传入要单次只读采样的变量名数组";

// Successful answers go through here; the refusal in read_ondemand_tool takes tool_error instead.
json::Value tag_result(json::Object members) {
  return plugins_api::tool_result(json::Value(std::move(members)), false);
}

// The keyword test of the gateway list: tag, then description, then device.
bool point_matches(const ExternalTagInfo& point, std::string_view keyword) {
  // The keyword must already be lower-cased, as only the fields are folded here. Each field is
  // searched by itself, so a keyword never matches across the end of one and the start of the
  // next.
  for (const std::string* field : {&point.tag, &point.desc, &point.device}) {
    if (quarn_core::text::unicode_lower(*field).find(keyword) != std::string::npos) return true;
  }
  return false;
}

json::Value policy_value() {
  json::Array rules;
  for (const std::string_view rule : kPolicyRules) rules.emplace_back(std::string(rule));
  return json::Object{{"default", "auto"}, {"rules", std::move(rules)}};
}

// The catalogue entry of a protocol without an address rule carries no
// `address_rule` key here (the channel page shows it as null).
json::Value protocol_value(const runtime::ProtocolEntry& entry) {
  json::Value v = record::to_value(entry);
  if (!entry.meta.address_rule) v.as_object().erase("address_rule");
  return v;
}

}  // namespace

// The keyword filter and the limit work on the list the probe returned; they do not narrow the
// probe itself.
Async<json::Value> ulto_tags_tool(const AppState& state, json::Value arguments, bool /*local*/) {
  std::string address = arg_trimmed(arguments, "ulto_url").value_or("");
  // A missing, non-string or blank ulto_url comes out empty and falls back to the configured
  // address.
  if (address.empty()) address = runtime::collect_config(*state.runtime).ulto_url;
  const std::string keyword =
      quarn_core::text::unicode_lower(arg_trimmed(arguments, "keyword").value_or(""));
  const std::size_t limit = clamped_limit(arg_count(arguments, "limit"), kUltoDefaultLimit);

  quarn_collect::realtime::UltoProbeResult probe =
      co_await quarn_collect::realtime::probe_ulto(address);

  std::vector<ExternalTagInfo> points = std::move(probe.tags);
  // Skipping the pass changes nothing in the result, because an empty keyword is found in every
  // string; it saves folding three fields per point.
  if (!keyword.empty()) {
    std::erase_if(points, [&](const ExternalTagInfo& p) { return !point_matches(p, keyword); });
  }
  // Counted after the keyword but before the cut: if 250 points match and the limit is 100,
  // filtered_tags is 250 and tags holds 100. The probe's own tag_count goes out as total_tags.
  const std::uint64_t filtered = points.size();
  if (points.size() > limit) points.resize(limit);

  co_return tag_result({
      {"base_url", std::move(probe.base_url)},
      {"filtered_tags", filtered},
      {"message", std::move(probe.message)},
      {"online", probe.online},
      {"read_only", true},
      {"tags", record::to_value(points)},
      {"time", std::move(probe.time)},
      {"total_tags", probe.tag_count},
      {"version", std::move(probe.version)},
  });
}

// The requested pass is awaited before anything is read; reading the statuses first would show the
// health from before it.
Async<json::Value> channels_tool(const AppState& state, json::Value /*arguments*/, bool /*local*/) {
  // The health figures are those after this pass.
  co_await runtime::request_collect(state.runtime);
  runtime::CollectRuntime& rt = *state.runtime;
  // Taken after the pass and held as a local, so channels and default_channel_id below come from
  // the same configuration.
  const runtime::CollectConfig config = runtime::collect_config(rt);
  // The statuses take the collection plan, which reads the project files.
  std::vector<runtime::ChannelStatus> healths =
      co_await quarn_core::run_blocking([&rt] { return runtime::channel_list(rt); });
  json::Array screens;
  for (const std::string& id : runtime::active_subscriptions(rt)) screens.emplace_back(id);

  co_return tag_result({
      {"active_screens", std::move(screens)},
      {"channels", record::to_value(config.effective_channels())},
      {"default_channel_id", config.default_channel_id()},
      {"healths", record::to_value(healths)},
      {"read_only_device", true},
  });
}

// An absent or blank protocol lists the whole catalogue. Otherwise the match is exact and
// case-sensitive, and an unknown name gives an empty protocols array, not an error.
Async<json::Value> driver_reference_tool(const AppState& state, json::Value arguments,
                                         bool /*local*/) {
  const std::string protocol = arg_trimmed(arguments, "protocol").value_or("");
  json::Array protocols;
  for (const runtime::ProtocolEntry& entry :
       runtime::protocol_catalogue(state.plugins->records())) {
    // The filter applies to protocols alone; the intervals, the policy and the system tag text are
    // answered whatever protocol was asked for.
    if (protocol.empty() || entry.meta.protocol == protocol)
      protocols.push_back(protocol_value(entry));
  }
  co_return tag_result({
      {"allowed_poll_intervals_ms", quarn_core::tag_table::allowed_poll_intervals_value()},
      {"collect_mode_policy", policy_value()},
      {"protocols", std::move(protocols)},
      {"read_only_device", true},
      {"system_tags_info", std::string(kSystemTagsInfo)},
  });
}

// The names are checked before the runtime is called, so a request without a usable name ends
// without a read.
Async<json::Value> read_ondemand_tool(const AppState& state, json::Value arguments,
                                      bool /*local*/) {
  std::vector<std::string> names = arg_names(arguments, "tags");
  if (names.empty()) co_return tool_error(kNoPointMessage);
  const std::vector<runtime::TagReadResult> readings =
      co_await runtime::read_tags_now(*state.runtime, std::move(names));
  // The count is that of the results returned, which need not be taken as the number of names
  // sent.
  co_return tag_result({
      {"count", static_cast<std::uint64_t>(readings.size())},
      {"items", record::to_value(readings)},
      {"read_only_device", true},
  });
}

}  // namespace halvane::mcp_api
