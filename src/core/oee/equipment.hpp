#pragma once
// One monitored piece of equipment of the equipment-statistics configuration:
// a unit of a screen and the tags that tell its state and its counts.

#include <optional>
#include <string>

namespace quarn_core::oee {

struct EquipmentOeeConfig {
  std::string id;
  std::string screen_id;
  std::string unit_id;
  std::string device_name;
  bool enabled = true;
  std::optional<std::string> run_tag;
  std::optional<std::string> stop_tag;
  std::optional<std::string> alarm_tag;
  std::optional<std::string> output_tag;
  std::optional<std::string> reject_tag;
  double ideal_cycle_sec = 12.0;
  double planned_run_min = 660.0;
  double planned_output = 2000.0;

  // "{screen_id}/{unit_id}" exactly as stored: nothing trimmed, a "/" inside
  // either id not escaped.
  [[nodiscard]] std::string canonical_key() const;

  friend bool operator==(const EquipmentOeeConfig&, const EquipmentOeeConfig&) = default;
};

}  // namespace quarn_core::oee
