#pragma once
// The rules of the topology check one by one, over the lookups they share.
// check_topology runs them in order on a screen that passed validation; they
// are callable alone so that screens validation would refuse can be judged too.

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/screen/screen.hpp"
#include "design/topology/report.hpp"

namespace quarn_design::topology {

// Views into the screen, which must outlive the context. Ids are as written.
struct CheckContext {
  std::string_view archetype;  // trimmed
  std::unordered_map<std::string_view, const quarn_core::screen::Unit*> units_by_id;  // later wins
  std::unordered_map<std::string_view, const quarn_core::screen::Group*> groups_by_id;
  // Zone id to its extra key "archetype", for zones where that is a text.
  std::unordered_map<std::string_view, std::string_view> zone_archetypes;
  // Every unit on a "fleet" screen, else the units of zones whose archetype is "fleet".
  std::unordered_set<std::string_view> fleet_units;
};

[[nodiscard]] CheckContext build_check_context(const quarn_core::screen::Screen& screen);

using Screen = quarn_core::screen::Screen;

void rule_fleet_material(const Screen& s, const CheckContext& ctx, TopologyReport& report);   // T1
void rule_parallel_groups(const Screen& s, const CheckContext& ctx, TopologyReport& report);  // T2
void rule_connectivity(const Screen& s, const CheckContext& ctx, TopologyReport& report);     // T3
void rule_return_lines(const Screen& s, const CheckContext& ctx, TopologyReport& report);     // T4
void rule_point_units(const Screen& s, const CheckContext& ctx, TopologyReport& report);      // T5
void rule_status_words(const Screen& s, const CheckContext& ctx, TopologyReport& report);     // T6
void rule_media(const Screen& s, const CheckContext& ctx, TopologyReport& report);            // T7
void rule_demo_controls(const Screen& s, const CheckContext& ctx, TopologyReport& report);    // T8

// The list text of T2's duplicate-name finding: ["a", "b"], with quotes,
// backslashes and control characters escaped inside each name.
[[nodiscard]] std::string quoted_name_list(std::span<const std::string_view> names);

}  // namespace quarn_design::topology
