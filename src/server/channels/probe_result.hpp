#pragma once
// The answer to a channel probe: whether the channel answered, what it says
// about itself and which points it offers. A failed probe is an ordinary
// answer with `online` false.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "collect/ulto/external_tag_info.hpp"
#include "core/record/fields.hpp"

namespace halvane::channels {

using quarn_collect::ulto::ExternalTagInfo;

struct ChannelProbeResult {
  std::string channel_id{};
  bool online = false;
  std::uint64_t latency_ms = 0;
  std::string endpoint{};  // where the channel was reached, in its kind's words
  std::string version{};
  std::string time{};
  std::string message{};
  std::uint64_t tag_count = 0;
  std::vector<ExternalTagInfo> tags{};

  friend bool operator==(const ChannelProbeResult&, const ChannelProbeResult&) = default;
};

// All nine members always written, `tags` as [] when none.
constexpr auto record_table(std::type_identity<ChannelProbeResult>) {
  namespace r = quarn_core::record;
  using R = ChannelProbeResult;
  return r::table<R>("ChannelProbeResult", r::required("channel_id", &R::channel_id),
                     r::required("online", &R::online), r::required("latency_ms", &R::latency_ms),
                     r::required("endpoint", &R::endpoint), r::required("version", &R::version),
                     r::required("time", &R::time), r::required("message", &R::message),
                     r::required("tag_count", &R::tag_count), r::required("tags", &R::tags));
}

}  // namespace halvane::channels
