#pragma once
// What the project store takes from outside itself, handed in so that tests
// and later subsystems can put their own in: the screen validation, the
// generators of missing project files, the device links of alarm rules, the
// clock of backup names and `.bad-` copies, and the whole-file write.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/alarm/rule.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/history/group.hpp"
#include "core/oee/equipment.hpp"
#include "core/screen/screen.hpp"
#include "core/tag_table/tag_def.hpp"

namespace halvane::project {

using quarn_core::alarm::AlarmRule;
using quarn_core::history::HistoryGroup;
using quarn_core::oee::EquipmentOeeConfig;
using quarn_core::screen::Screen;
using quarn_core::tag_table::TagDef;

struct StoreDeps {
  // Every structural fault of a screen as one message; empty: valid.
  std::function<std::vector<std::string>(const Screen&)> validate_screen;
  // (screens, existing tags) -> the tags the screens' points name that are missing.
  std::function<std::vector<TagDef>(const std::vector<Screen>&, const std::vector<TagDef>&)>
      extract_missing_tags_from_screens;
  // (tags, screens, existing rules) -> new rules from the tags' limits.
  std::function<std::vector<AlarmRule>(const std::vector<TagDef>&, const std::vector<Screen>&,
                                       const std::vector<AlarmRule>&)>
      seed_rules_from_tags_and_screens;
  // (tags) -> the default history groups.
  std::function<std::vector<HistoryGroup>(const std::vector<TagDef>&)> seed_default_history_groups;
  // (screens, existing equipment) -> equipment for the devices not yet configured.
  std::function<std::vector<EquipmentOeeConfig>(const std::vector<Screen>&,
                                                const std::vector<EquipmentOeeConfig>&)>
      seed_oee_equipments_from_screens;
  // Fills in the missing `device_screen_id` of rules that name a device unit.
  std::function<void(std::vector<AlarmRule>&, const std::vector<Screen>&)> resolve_rule_devices;
  // (target, data, replace) -> written; write_file_atomic in production.
  std::function<quarn_core::Result<bool>(const std::filesystem::path&, std::string_view, bool)>
      write_file;
  const quarn_core::Clock* clock = &quarn_core::system_clock();
};

// The services in force: the system clock, write_file_atomic, and the
// validation, generators and device resolution of the design, tags, alarm
// and history libraries (interim bodies there until those are built).
[[nodiscard]] const StoreDeps& default_store_deps();

}  // namespace halvane::project
