/*
 * Proposes statistics entries for the units drawn on the screens that are not configured yet. The
 * keys of the existing entries are gathered first; each unit's screen and unit ids are then joined
 * and looked up among them, and a miss yields an enabled entry with preset figures. Only the
 * additions are returned, in screen order, and the existing entries stay unchanged.
 */
#include "history/oee_store/equipment_seeding.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/text/white_space.hpp"

namespace quarn_history::oee_store {

namespace {

using quarn_core::oee::EquipmentOeeConfig;
using quarn_core::screen::PointDef;
using quarn_core::screen::Unit;

constexpr double kSeedCycleSec = 12.0;
constexpr double kSeedPlannedRunMin = 660.0;
constexpr double kSeedPlannedOutput = 2000.0;

// Either the kind or a word in the label is enough, so a point of another kind can still supply
// the output tag.
bool is_counter_point(const PointDef& p) {
  return p.kind == "count" || p.label.find("产量") != std::string::npos ||
         p.label.find("计数") != std::string::npos;
}

// The first counter-like point decides: without a tag it gives none, even
// when a later one has a tag.
std::optional<std::string> output_tag_of(const Unit& unit) {
  for (const PointDef& p : unit.points) {
    if (!is_counter_point(p)) continue;
    if (!p.tag) return std::nullopt;
    const std::string_view tag = quarn_core::text::trim(*p.tag);
    if (tag.empty()) return std::nullopt;
    return std::string(tag);
  }
  return std::nullopt;
}

}  // namespace

std::vector<EquipmentOeeConfig> seed_oee_equipments_from_screens(
    const std::vector<quarn_core::screen::Screen>& screens,
    const std::vector<EquipmentOeeConfig>& existing) {
  std::unordered_set<std::string> configured;
  for (const EquipmentOeeConfig& e : existing) configured.insert(e.canonical_key());

  std::vector<EquipmentOeeConfig> added;
  for (const auto& screen : screens) {
    for (const Unit& unit : screen.units) {
      // Must have the same form as canonical_key, or units already configured would be proposed
      // again.
      std::string key = screen.id + "/" + unit.id;
      if (configured.contains(key)) continue;
      EquipmentOeeConfig e;
      e.id = std::move(key);
      e.screen_id = screen.id;
      e.unit_id = unit.id;
      e.device_name = unit.name;
      e.enabled = true;
      // May be none; the entry is added all the same.
      e.output_tag = output_tag_of(unit);
      e.ideal_cycle_sec = kSeedCycleSec;
      e.planned_run_min = kSeedPlannedRunMin;
      e.planned_output = kSeedPlannedOutput;
      added.push_back(std::move(e));
    }
  }
  return added;
}

}  // namespace quarn_history::oee_store
