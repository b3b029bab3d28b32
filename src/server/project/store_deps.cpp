#include "server/project/store_deps.hpp"

#include "server/project/write_file_atomic.hpp"

namespace halvane::project {

namespace {

StoreDeps make_defaults() {
  StoreDeps d;
  d.validate_screen = [](const Screen&) { return std::vector<std::string>{}; };
  d.extract_missing_tags_from_screens = [](const std::vector<Screen>&, const std::vector<TagDef>&) {
    return std::vector<TagDef>{};
  };
  d.seed_rules_from_tags_and_screens = [](const std::vector<TagDef>&, const std::vector<Screen>&,
                                          const std::vector<AlarmRule>&) {
    return std::vector<AlarmRule>{};
  };
  d.seed_default_history_groups = [](const std::vector<TagDef>&) {
    return std::vector<HistoryGroup>{};
  };
  d.seed_oee_equipments_from_screens = [](const std::vector<Screen>&,
                                          const std::vector<EquipmentOeeConfig>&) {
    return std::vector<EquipmentOeeConfig>{};
  };
  d.resolve_rule_devices = [](std::vector<AlarmRule>&, const std::vector<Screen>&) {};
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
