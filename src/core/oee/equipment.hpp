#pragma once
// One monitored piece of equipment of the equipment-statistics configuration:
// a unit of a screen and the tags that tell its state and its counts.

#include <optional>
#include <string>
#include <type_traits>

#include "core/record/fields.hpp"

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

// The three ids and the device name are required. A tag key takes null as no tag and
// keeps "" as a tag; absent tags are left out when written, in every form. The
// tags have defaults, so the array form reads from four values on.
constexpr auto record_table(std::type_identity<EquipmentOeeConfig>) {
  namespace r = record;
  using R = EquipmentOeeConfig;
  return r::table<R>(
      "EquipmentOeeConfig", r::required("id", &R::id), r::required("screen_id", &R::screen_id),
      r::required("unit_id", &R::unit_id), r::required("device_name", &R::device_name),
      r::defaulted("enabled", &R::enabled), r::optional_defaulted("run_tag", &R::run_tag),
      r::optional_defaulted("stop_tag", &R::stop_tag),
      r::optional_defaulted("alarm_tag", &R::alarm_tag),
      r::optional_defaulted("output_tag", &R::output_tag),
      r::optional_defaulted("reject_tag", &R::reject_tag),
      r::defaulted("ideal_cycle_sec", &R::ideal_cycle_sec),
      r::defaulted("planned_run_min", &R::planned_run_min),
      r::defaulted("planned_output", &R::planned_output));
}

}  // namespace quarn_core::oee
