#pragma once
// The equipment-statistics configuration of a project: the shifts of a working
// day, the monitored equipment and how long the statistics are kept. Reading
// checks the JSON form only; normalisation and the save check come before any
// save. Also the text of the equipment-statistics file `oee.json`.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/oee/equipment.hpp"
#include "core/oee/shift.hpp"
#include "core/record/document.hpp"
#include "core/record/fields.hpp"

namespace quarn_core::oee {

// The days the statistics may be kept: the save check refuses others and the
// purge clamps to them.
inline constexpr std::uint32_t kMinRetentionDays = 7;
inline constexpr std::uint32_t kMaxRetentionDays = 3650;

struct OeeProjectConfig {
  std::vector<ShiftDef> shifts = default_shifts();
  std::vector<EquipmentOeeConfig> equipments;
  std::uint32_t retention_days = 180;

  friend bool operator==(const OeeProjectConfig&, const OeeProjectConfig&) = default;
};

// Every key defaulted, so `{}` and `[]` both read as the default
// configuration; an empty `shifts` stays empty (the save check refuses it).
constexpr auto record_table(std::type_identity<OeeProjectConfig>) {
  namespace r = record;
  using R = OeeProjectConfig;
  return r::table<R>("OeeProjectConfig", r::defaulted("shifts", &R::shifts),
                     r::defaulted("equipments", &R::equipments),
                     r::defaulted("retention_days", &R::retention_days));
}

// The text of `oee.json`. Refused when one of an equipment's three figures is
// not finite; the five tag keys of an equipment are written only when they
// hold a tag.
[[nodiscard]] inline Result<std::string> oee_document(const OeeProjectConfig& config) {
  return record::to_document(config);
}

}  // namespace quarn_core::oee
