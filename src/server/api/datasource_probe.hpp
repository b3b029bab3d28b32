#pragma once
// POST /api/datasource/probe and /api/datasource/heartbeat: test a gateway
// address before or after saving it. The address is the body's `ulto_url` when
// it gives one, else the configured one. Both answer 200 whenever the body is
// accepted: a blank or invalid address and an unreachable gateway are reported
// inside the reply with `online` false. Each request builds its own driver and
// changes nothing in the server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/record/fields.hpp"
#include "server/api/probe_req.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::api {

struct UltoHeartbeatResult {
  bool configured = false;  // the address was not blank
  bool online = false;
  std::string base_url{};        // empty, the trimmed input or the normalised address
  std::string time{};            // the gateway clock, only after a good heartbeat
  std::uint64_t latency_ms = 0;  // 0 when nothing was sent
  std::string message{};

  friend bool operator==(const UltoHeartbeatResult&, const UltoHeartbeatResult&) = default;
};

constexpr auto record_table(std::type_identity<UltoHeartbeatResult>) {
  namespace r = quarn_core::record;
  using R = UltoHeartbeatResult;
  return r::table<R>("UltoHeartbeatResult", r::required("configured", &R::configured),
                     r::required("online", &R::online), r::required("base_url", &R::base_url),
                     r::required("time", &R::time), r::required("latency_ms", &R::latency_ms),
                     r::required("message", &R::message));
}

// The address a probe or heartbeat tests: a present `ulto_url` exactly as sent
// (empty and blank included), otherwise the configured one. Takes the
// settings' read lock only while copying them.
[[nodiscard]] std::string chosen_address(const AppState& state,
                                         const std::optional<ProbeReq>& body);

// One heartbeat with a driver of its own (3 s time-out), timed on the
// monotonic clock. Never fails. The address is taken before this returns.
[[nodiscard]] quarn_core::Async<UltoHeartbeatResult> heartbeat_ulto(std::string_view address);

[[nodiscard]] quarn_core::Async<http::Response> probe_datasource(const AppState& state,
                                                                 http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> datasource_heartbeat(const AppState& state,
                                                                     http::Request& request);

}  // namespace halvane::api
