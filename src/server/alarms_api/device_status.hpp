#pragma once
// Device status bindings: every unit of every screen with its status tag,
// value map and current status, and the edit that binds one unit. The
// binding lives in the screen document only.

#include <string>
#include <vector>

#include "core/screen/screen.hpp"
#include "server/alarms_api/alarm_records.hpp"
#include "server/http/async.hpp"
#include "server/http/response.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
}  // namespace halvane::http
namespace halvane::runtime {
struct CollectRuntime;
}

namespace halvane::alarms_api {

// Limits of a unit's value map, in characters and entries.
inline constexpr std::size_t kStatusKeyChars = 32;
inline constexpr std::size_t kStatusMapEntries = 32;

// One binding per unit, in screen and unit order. The current status is the
// unit's state in its screen's latest snapshot, else its configured status;
// the realtime store's lock is taken once per unit. Never fails.
[[nodiscard]] std::vector<DeviceStatusBinding> device_status_bindings(
    runtime::CollectRuntime& runtime, const std::vector<quarn_core::screen::Screen>& screens);

// The compact binding object, keys in table order.
[[nodiscard]] std::string device_status_json(const DeviceStatusBinding& binding);

// 400 with the first message (or "报警规则参数校验失败" for none) and the
// whole list as `details`.
[[nodiscard]] http::Response rule_validation_error(std::vector<std::string> messages);

// 200 {"devices":[…]}, each binding's keys in byte order; 500 when the
// screens do not load.
[[nodiscard]] quarn_core::Async<http::Response> list_devices(const AppState& state,
                                                             http::Request& request);
// Binds one unit under the project lock, then releases it, runs one
// collection pass and answers with the unit's new binding.
[[nodiscard]] quarn_core::Async<http::Response> set_device_status(const AppState& state,
                                                                  http::Request& request);

}  // namespace halvane::alarms_api
