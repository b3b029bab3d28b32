#pragma once
// The OEE equipment entries a project gains from its screens: one per unit
// not yet configured.

#include <vector>

#include "core/oee/equipment.hpp"
#include "core/screen/screen.hpp"

namespace quarn_history::oee_store {

// New entries, in screen order and unit order within a screen, for every unit
// whose key "<screen id>/<unit id>" none of `existing` has. Only the new
// entries come back; the caller appends them. Units of one run with the same
// key all come out: the key set is that of `existing` alone. Never fails.
[[nodiscard]] std::vector<quarn_core::oee::EquipmentOeeConfig> seed_oee_equipments_from_screens(
    const std::vector<quarn_core::screen::Screen>& screens,
    const std::vector<quarn_core::oee::EquipmentOeeConfig>& existing);

}  // namespace quarn_history::oee_store
