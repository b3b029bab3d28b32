#pragma once
// Stand-ins for the generators of missing project files and the device links
// of alarm rules, counting their calls. Each is simple enough to check by eye:
// a tag per point tag name, a rule per tag, one group over all tags, one
// equipment per unit (last screen first, to show that its order is kept).

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "server/project/store_deps.hpp"
#include "support/project_dir.hpp"

namespace halvane_test {

struct SeedFakes {
  std::atomic<int> extract_calls{0}, rule_calls{0}, group_calls{0}, oee_calls{0}, resolve_calls{0};
  std::vector<std::string> rule_seed_tags;  // the tag names the rule generator was given

  void install(halvane::project::StoreDeps& d) {
    using namespace halvane::project;
    d.extract_missing_tags_from_screens = [this](const std::vector<Screen>& screens,
                                                 const std::vector<TagDef>&) {
      ++extract_calls;
      std::vector<TagDef> out;
      for (const auto& s : screens)
        for (const auto& u : s.units)
          for (const auto& p : u.points)
            if (p.tag && std::none_of(out.begin(), out.end(),
                                      [&](const TagDef& t) { return t.name == *p.tag; }))
              out.push_back(tag_named(*p.tag));
      return out;
    };
    d.seed_rules_from_tags_and_screens = [this](const std::vector<TagDef>& tags,
                                                const std::vector<Screen>&,
                                                const std::vector<AlarmRule>&) {
      ++rule_calls;
      rule_seed_tags.clear();
      std::vector<AlarmRule> out;
      for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
        rule_seed_tags.push_back(it->name);
        out.push_back(rule_on("r-" + it->name, it->name));
      }
      std::reverse(rule_seed_tags.begin(), rule_seed_tags.end());
      return out;
    };
    d.seed_default_history_groups = [this](const std::vector<TagDef>& tags) {
      ++group_calls;
      std::vector<HistoryGroup> out;
      if (tags.empty()) return out;
      std::vector<std::string> names;
      for (const auto& t : tags) names.push_back(t.name);
      out.push_back(group_named("grp", names));
      return out;
    };
    d.seed_oee_equipments_from_screens = [this](const std::vector<Screen>& screens,
                                                const std::vector<EquipmentOeeConfig>&) {
      ++oee_calls;
      std::vector<EquipmentOeeConfig> out;
      for (auto s = screens.rbegin(); s != screens.rend(); ++s)
        for (const auto& u : s->units) out.push_back(equipment_of(s->id, u.id));
      return out;
    };
    d.resolve_rule_devices = [this](std::vector<AlarmRule>& rules,
                                    const std::vector<Screen>& screens) {
      ++resolve_calls;
      for (auto& r : rules) {
        if (!r.device_unit_id || r.device_screen_id) continue;
        for (const auto& s : screens)
          for (const auto& u : s.units)
            if (u.id == *r.device_unit_id) r.device_screen_id = s.id;
      }
    };
  }
};

}  // namespace halvane_test
