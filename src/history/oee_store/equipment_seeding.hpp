#pragma once
// The OEE equipment a fresh project starts with.

#include <vector>

#include "core/oee/equipment.hpp"
#include "core/screen/screen.hpp"

namespace quarn_history::oee_store {

// New equipment for the devices of `screens` not yet in `existing`. Never
// fails. Until the seeding is built: no equipment.
[[nodiscard]] std::vector<quarn_core::oee::EquipmentOeeConfig> seed_oee_equipments_from_screens(
    const std::vector<quarn_core::screen::Screen>& screens,
    const std::vector<quarn_core::oee::EquipmentOeeConfig>& existing);

}  // namespace quarn_history::oee_store
