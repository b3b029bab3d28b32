#pragma once
// Everything one look at a gateway address tells before tags are bound to it:
// whether an address was given, whether the gateway answered, its version and
// clock, and the first points it offers. Failures are ordinary results with
// `online` false.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "collect/ulto/external_tag_info.hpp"
#include "core/record/fields.hpp"

namespace quarn_collect::realtime {

using quarn_collect::ulto::ExternalTagInfo;

struct UltoProbeResult {
  bool configured = false;  // the address was not blank
  bool online = false;
  std::string base_url{};  // empty, the trimmed input or the normalised address
  std::string version{};
  std::string time{};  // the gateway clock, unconverted
  std::string message{};
  std::uint64_t tag_count = 0;          // entries the browse found, before the cut
  std::vector<ExternalTagInfo> tags{};  // the first of them, in browse order

  friend bool operator==(const UltoProbeResult&, const UltoProbeResult&) = default;
};

// All eight members always written, `tags` as [] when none.
constexpr auto record_table(std::type_identity<UltoProbeResult>) {
  namespace r = quarn_core::record;
  using R = UltoProbeResult;
  return r::table<R>("UltoProbeResult", r::required("configured", &R::configured),
                     r::required("online", &R::online), r::required("base_url", &R::base_url),
                     r::required("version", &R::version), r::required("time", &R::time),
                     r::required("message", &R::message), r::required("tag_count", &R::tag_count),
                     r::required("tags", &R::tags));
}

}  // namespace quarn_collect::realtime
