#include "history/oee_store/equipment_seeding.hpp"

namespace quarn_history::oee_store {

std::vector<quarn_core::oee::EquipmentOeeConfig> seed_oee_equipments_from_screens(
    const std::vector<quarn_core::screen::Screen>& /*screens*/,
    const std::vector<quarn_core::oee::EquipmentOeeConfig>& /*existing*/) {
  return {};
}

}  // namespace quarn_history::oee_store
