#pragma once
// The optional body of the gateway probe and heartbeat requests: an address to
// test instead of the configured one. A present `ulto_url` is tested as given,
// empty or blank included; absent or null means the configured address.

#include <optional>
#include <string>
#include <type_traits>

#include "core/record/fields.hpp"

namespace halvane::api {

struct ProbeReq {
  std::optional<std::string> ulto_url;

  friend bool operator==(const ProbeReq&, const ProbeReq&) = default;
};

constexpr auto record_table(std::type_identity<ProbeReq>) {
  namespace r = quarn_core::record;
  using R = ProbeReq;
  return r::table<R>("ProbeReq", r::optional_defaulted("ulto_url", &R::ulto_url));
}

}  // namespace halvane::api
