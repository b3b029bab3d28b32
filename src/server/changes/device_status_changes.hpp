#pragma once
// The device-status binding of one unit: the tag its status is read from and
// the map from the tag's values to status words, kept in the screen document
// only. Also the bindings of every unit as the rule list and the device list
// show them.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/record/fields.hpp"
#include "core/screen/screen.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::runtime {
struct CollectRuntime;
}

namespace halvane::changes {

// Limits of a unit's value map, in characters and entries.
inline constexpr std::size_t kStatusKeyChars = 32;
inline constexpr std::size_t kStatusMapEntries = 32;

// One unit of one screen with what its status is bound to.
struct DeviceStatusBinding {
  std::string key{};  // "<screen id>/<unit id>"
  std::string unit_id{};
  std::string name{};
  std::string screen_id{};
  std::string screen_title{};
  std::string configured_status{};
  std::string current_status{};
  std::optional<std::string> status_tag{};
  std::map<std::string, std::string> status_map{};

  friend bool operator==(const DeviceStatusBinding&, const DeviceStatusBinding&) = default;
};

// Every key always written, the tag as null when the unit has none.
constexpr auto record_table(std::type_identity<DeviceStatusBinding>) {
  namespace r = quarn_core::record;
  using R = DeviceStatusBinding;
  return r::table<R>("DeviceStatusBinding", r::required("key", &R::key),
                     r::required("unit_id", &R::unit_id), r::required("name", &R::name),
                     r::required("screen_id", &R::screen_id),
                     r::required("screen_title", &R::screen_title),
                     r::required("configured_status", &R::configured_status),
                     r::required("current_status", &R::current_status),
                     r::optional("status_tag", &R::status_tag).write(r::Write::null_when_absent),
                     r::required("status_map", &R::status_map));
}

// One binding per unit, in screen and unit order. The current status is the
// unit's state in its screen's latest snapshot, else its configured status;
// the realtime store's lock is taken once per unit. Never fails.
[[nodiscard]] std::vector<DeviceStatusBinding> device_status_bindings(
    runtime::CollectRuntime& runtime, const std::vector<quarn_core::screen::Screen>& screens);

// The compact binding object, keys in table order.
[[nodiscard]] std::string device_status_json(const DeviceStatusBinding& binding);

struct BindDeviceStatus {
  std::string screen_id;
  std::string unit_id;
  // Trimmed; blank or none unbinds the unit.
  std::optional<std::string> status_tag;
  // Checked even without a tag, then dropped.
  std::map<std::string, std::string> status_map;
};

// Checks the map (blank keys dropped, keys and words trimmed, words
// lower-cased, at most 32 keys of 32 characters, every word a device status)
// and the tag, saves the unit's binding into its screen under the project
// lock, then runs one collection pass without it and returns the unit's new
// binding. A missing screen or unit is not_found.
[[nodiscard]] quarn_core::Async<quarn_core::Result<DeviceStatusBinding>> bind_device_status(
    const AppState& state, BindDeviceStatus request);

}  // namespace halvane::changes
