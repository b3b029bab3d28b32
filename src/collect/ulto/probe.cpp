#include <fmt/format.h>

#include "collect/ulto/driver.hpp"
#include "collect/ulto/paths.hpp"
#include "collect/ulto/pick.hpp"

namespace quarn_collect::ulto {

namespace json = quarn_core::json;
using driver::DriverResult;

namespace {

// Kept out of the coroutine: g++ 12 cannot compile initializer lists there.
json::Value command(const char* cmd) { return json::Object{{"cmd", cmd}}; }

std::string gateway_clock(json::Object reply) {
  return pick_str(json::Value(std::move(reply)), {"time", "Time"});
}

std::string software_version(json::Object reply) {
  return pick_str(json::Value(std::move(reply)),
                  {"software-ver", "softwareVersion", "SoftwareVersion"});
}

}  // namespace

quarn_core::Async<DriverResult<UltoProbeInfo>> UltoDriver::probe() const {
  auto beat = co_await post_json(std::string(kHeartbeatPath), command("heartbeat"));
  if (!beat) co_return std::unexpected(std::move(beat.error()));

  UltoProbeInfo info;
  info.endpoint = base_url_;
  info.time = gateway_clock(std::move(*beat));
  // Without the information reply the gateway is still online, only of
  // unknown version.
  if (auto about = co_await post_json(std::string(kInfoPath), command("info"))) {
    info.version = software_version(std::move(*about));
  }
  info.message = info.version.empty() ? fmt::format("ULTO 在线（{}）", base_url_)
                                      : fmt::format("ULTO {} 在线（{}）", info.version, base_url_);
  info.online = true;
  co_return info;
}

}  // namespace quarn_collect::ulto
