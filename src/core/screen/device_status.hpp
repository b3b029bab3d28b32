#pragma once
// The run states a unit (a device on a screen) can be in, and the one word
// each is stored, sent and mapped as. Every reader of a status word (status
// maps, the alarm suppression, the simulator, the statistics, the topology
// check) goes through these.

#include <array>
#include <optional>
#include <string_view>

namespace quarn_core::screen {

enum class DeviceStatus { run, stop, standby, fault, maint, changeover, offline };

// Every status, in the order the status-map refusal lists them.
inline constexpr std::array<DeviceStatus, 7> kDeviceStatuses = {
    DeviceStatus::run,   DeviceStatus::stop,       DeviceStatus::standby, DeviceStatus::fault,
    DeviceStatus::maint, DeviceStatus::changeover, DeviceStatus::offline};

[[nodiscard]] constexpr std::string_view status_word(DeviceStatus status) {
  switch (status) {
    case DeviceStatus::run:
      return "run";
    case DeviceStatus::stop:
      return "stop";
    case DeviceStatus::standby:
      return "standby";
    case DeviceStatus::fault:
      return "fault";
    case DeviceStatus::maint:
      return "maint";
    case DeviceStatus::changeover:
      return "changeover";
    case DeviceStatus::offline:
      return "offline";
  }
  return "run";
}

// The status of an exact, lower-case word; none for any other text.
[[nodiscard]] constexpr std::optional<DeviceStatus> device_status_of(std::string_view word) {
  for (DeviceStatus s : kDeviceStatuses)
    if (status_word(s) == word) return s;
  return std::nullopt;
}

// Every status but run: the unit is not producing.
[[nodiscard]] constexpr bool is_stopped(DeviceStatus status) { return status != DeviceStatus::run; }

}  // namespace quarn_core::screen
