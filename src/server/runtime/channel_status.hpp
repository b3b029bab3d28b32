#pragma once
// The live health of one channel as the channel list reports it: what the
// channel is, whether it answers, its round-trip and failure figures, and how
// many tags it reads in each collect mode.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/channel/words.hpp"
#include "core/record/fields.hpp"
#include "core/record/member.hpp"

namespace halvane::runtime {

using quarn_core::channel::ChannelKind;

struct ChannelStatus {
  std::string id{};
  std::string name{};
  ChannelKind kind = ChannelKind::sim;
  std::string protocol{};
  std::optional<std::string> plugin_id{};
  bool enabled = false;
  bool online = false;
  std::string last_ok_at{};  // empty while the channel never succeeded
  std::optional<std::string> last_err{};
  std::uint64_t last_rtt_ms = 0;
  std::uint64_t avg_rtt_ms = 0;
  std::uint32_t consecutive_failures = 0;
  std::uint64_t total_polls = 0;
  std::uint64_t total_errors = 0;
  std::uint64_t tag_count = 0;  // tags the collection plan reads through this channel
  std::uint64_t proactive_count = 0;
  std::uint64_t reactive_count = 0;
  std::uint64_t on_demand_count = 0;
  std::uint64_t idle_count = 0;

  friend bool operator==(const ChannelStatus&, const ChannelStatus&) = default;
};

// `plugin_id` and `last_err` only when set; everything else always.
constexpr auto record_table(std::type_identity<ChannelStatus>) {
  namespace r = quarn_core::record;
  using R = ChannelStatus;
  return r::table<R>(
      "ChannelStatus", r::required("id", &R::id), r::required("name", &R::name),
      r::required("kind", &R::kind), r::required("protocol", &R::protocol),
      r::optional("plugin_id", &R::plugin_id), r::required("enabled", &R::enabled),
      r::required("online", &R::online), r::required("last_ok_at", &R::last_ok_at),
      r::optional("last_err", &R::last_err), r::required("last_rtt_ms", &R::last_rtt_ms),
      r::required("avg_rtt_ms", &R::avg_rtt_ms),
      r::required("consecutive_failures", &R::consecutive_failures),
      r::required("total_polls", &R::total_polls), r::required("total_errors", &R::total_errors),
      r::required("tag_count", &R::tag_count), r::required("proactive_count", &R::proactive_count),
      r::required("reactive_count", &R::reactive_count),
      r::required("on_demand_count", &R::on_demand_count),
      r::required("idle_count", &R::idle_count));
}

// "healths": the statuses in the given order, into an open object; compact
// text or a JSON tree depending on the sink.
template <class Sink>
void write_healths_member(Sink& sink, const std::vector<ChannelStatus>& healths) {
  quarn_core::record::member(sink, "healths", healths);
}

}  // namespace halvane::runtime
