/*
 * Builds an equipment's key from its two ids, reserving the exact length first.
 */
#include "core/oee/equipment.hpp"

namespace quarn_core::oee {

std::string EquipmentOeeConfig::canonical_key() const {
  std::string key;
  key.reserve(screen_id.size() + 1 + unit_id.size());
  key.append(screen_id).append("/").append(unit_id);
  return key;
}

}  // namespace quarn_core::oee
