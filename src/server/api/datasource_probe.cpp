/*
 * Tests a gateway address on request, either with the shared probe or with a timed heartbeat built
 * here. Both handlers read an optional body, settle on an address and await one check. For the
 * heartbeat, heartbeat_ulto trims the address and hands over to one of two coroutines, one for a
 * blank address and one that builds a driver and sends the command. Failures on that path become
 * text in the result, so the handler has no error branch after the body is read.
 */
#include "server/api/datasource_probe.hpp"

#include <chrono>
#include <utility>

#include "collect/realtime/driver_calls.hpp"
#include "collect/ulto/driver.hpp"
#include "collect/ulto/values.hpp"
#include "core/json/value.hpp"
#include "core/text/white_space.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/app_state.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"

namespace halvane::api {
namespace {

namespace json = quarn_core::json;
using quarn_collect::ulto::UltoDriver;

// Kept out of the coroutine: g++ 12 cannot compile initializer lists there.
json::Value heartbeat_command() { return json::Object{{"cmd", "heartbeat"}}; }

// Takes the object by value so the caller can move the reply in; the clock is accepted under
// either spelling of the key.
std::string gateway_clock(json::Object reply) {
  return quarn_collect::ulto::pick_str(json::Value(std::move(reply)), {"time", "Time"});
}

// Rounds down to whole milliseconds: 1.9 ms gives 1, and anything under 1 ms gives 0. The early
// return keeps a negative span from wrapping into a huge unsigned number.
std::uint64_t whole_ms(std::chrono::steady_clock::time_point start,
                       std::chrono::steady_clock::time_point end) {
  if (end <= start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

// A coroutine although it awaits nothing, so that heartbeat_ulto can return the same type on both
// paths.
quarn_core::Async<UltoHeartbeatResult> not_configured() {
  UltoHeartbeatResult out;
  out.message = "尚未填写 ULTO 地址";
  co_return out;
}

// The address is a by-value parameter and therefore lives in the coroutine frame, whatever happens
// to the caller's string while the request is in flight.
quarn_core::Async<UltoHeartbeatResult> beat(std::string address) {
  UltoHeartbeatResult out;
  out.configured = true;
  auto made = UltoDriver::create(address, quarn_collect::realtime::kProbeTimeout);
  if (!made) {
    // An address the driver rejects is echoed as trimmed, since no driver exists to give its
    // base_url; configured stays true and latency_ms stays 0.
    out.base_url = std::move(address);
    out.message = made.error().text();
    co_return out;
  }
  const UltoDriver driver = std::move(*made);
  out.base_url = driver.base_url();

  // Started after the driver is built, so the latency covers only the request and its reply.
  const auto start = std::chrono::steady_clock::now();
  auto reply = co_await driver.post_json(std::string(quarn_collect::ulto::kHeartbeatPath),
                                         heartbeat_command());
  // A failed heartbeat still tells how long it took to fail.
  out.latency_ms = whole_ms(start, std::chrono::steady_clock::now());
  if (reply) {
    out.online = true;
    out.time = gateway_clock(std::move(*reply));
    out.message = "ULTO 心跳正常";
  } else {
    out.message = reply.error().text();
  }
  co_return out;
}

}  // namespace

// Tests for presence, not content: a sent empty string wins over the configured address and later
// ends in the blank-address result.
std::string chosen_address(const AppState& state, const std::optional<ProbeReq>& body) {
  if (body && body->ulto_url) return *body->ulto_url;
  return runtime::collect_config(*state.runtime).ulto_url;
}

// Deliberately a plain function: the trimming and the copy into a string happen during the call.
// Written as a coroutine it would keep only the view in its frame, which could outlive the text it
// points to.
quarn_core::Async<UltoHeartbeatResult> heartbeat_ulto(std::string_view address) {
  const std::string_view trimmed = quarn_core::text::trim(address);
  if (trimmed.empty()) return not_configured();
  return beat(std::string(trimmed));
}

quarn_core::Async<http::Response> probe_datasource(const AppState& state, http::Request& request) {
  auto body = co_await extract_optional_json<ProbeReq>(request);
  if (!body) co_return std::move(body.error());
  // A named local, so the string outlives the awaited check below. The outer result is unwrapped
  // here; the optional inside it may still be empty when no body was sent.
  const std::string address = chosen_address(state, *body);
  co_return http::typed_reply(co_await quarn_collect::realtime::probe_ulto(address));
}

quarn_core::Async<http::Response> datasource_heartbeat(const AppState& state,
                                                       http::Request& request) {
  auto body = co_await extract_optional_json<ProbeReq>(request);
  if (!body) co_return std::move(body.error());
  const std::string address = chosen_address(state, *body);
  co_return http::typed_reply(co_await heartbeat_ulto(address));
}

}  // namespace halvane::api
