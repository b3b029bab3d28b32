#include "server/project/store_deps.hpp"

#include "alarm/engine/rule_seeding.hpp"
#include "design/validate/validate_screen.hpp"
#include "history/history_store/default_groups.hpp"
#include "history/oee_store/equipment_seeding.hpp"
#include "server/project/write_file_atomic.hpp"
#include "tags/refs/missing_tags.hpp"

namespace halvane::project {

namespace {

StoreDeps make_defaults() {
  StoreDeps d;
  d.validate_screen = &quarn_design::validate::validate_screen;
  d.extract_missing_tags_from_screens = &quarn_tags::refs::extract_missing_tags_from_screens;
  d.seed_rules_from_tags_and_screens = &quarn_alarm::engine::seed_rules_from_tags_and_screens;
  d.seed_default_history_groups = &quarn_history::history_store::seed_default_history_groups;
  d.seed_oee_equipments_from_screens = &quarn_history::oee_store::seed_oee_equipments_from_screens;
  d.resolve_rule_devices = &quarn_alarm::engine::resolve_rule_devices;
  d.write_file = [](const std::filesystem::path& target, std::string_view data, bool replace) {
    return write_file_atomic(target, data, replace);
  };
  return d;
}

}  // namespace

const StoreDeps& default_store_deps() {
  static const StoreDeps deps = make_defaults();
  return deps;
}

}  // namespace halvane::project
