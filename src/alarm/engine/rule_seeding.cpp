#include "alarm/engine/rule_seeding.hpp"

namespace quarn_alarm::engine {

std::vector<quarn_core::alarm::AlarmRule> seed_rules_from_tags_and_screens(
    const std::vector<quarn_core::tag_table::TagDef>& /*tags*/,
    const std::vector<quarn_core::screen::Screen>& /*screens*/,
    const std::vector<quarn_core::alarm::AlarmRule>& /*existing*/) {
  return {};
}

void resolve_rule_devices(std::vector<quarn_core::alarm::AlarmRule>& /*rules*/,
                          const std::vector<quarn_core::screen::Screen>& /*screens*/) {}

}  // namespace quarn_alarm::engine
