/*
 * Builds the lookups the topology rules share, all as views or pointers into the screen rather
 * than copies. The zone archetypes must be gathered before the last loop, because that loop reads
 * them to decide which units belong to the fleet.
 */
#include "design/topology/rules.hpp"

#include "core/text/white_space.hpp"

namespace quarn_design::topology {

namespace qs = quarn_core::screen;

CheckContext build_check_context(const qs::Screen& screen) {
  CheckContext ctx;
  ctx.archetype = quarn_core::text::trim(screen.archetype);
  ctx.units_by_id.reserve(screen.units.size());
  for (const qs::Unit& u : screen.units) ctx.units_by_id.insert_or_assign(u.id, &u);
  for (const qs::Group& g : screen.groups) ctx.groups_by_id.insert_or_assign(g.id, &g);
  for (const qs::Zone& z : screen.zones) {
    const auto it = z.kept_keys.find("archetype");
    if (it == z.kept_keys.end()) continue;
    // A zone whose value is not a text gets no entry, so on a non-fleet screen its units stay
    // outside the fleet.
    if (const std::string* a = it->second.if_string()) ctx.zone_archetypes.insert_or_assign(z.id, *a);
  }
  const bool whole_fleet = ctx.archetype == "fleet";
  for (const qs::Unit& u : screen.units) {
    if (whole_fleet) {
      ctx.fleet_units.insert(u.id);
    } else if (u.zone) {
      const auto it = ctx.zone_archetypes.find(*u.zone);
      if (it != ctx.zone_archetypes.end() && it->second == "fleet") ctx.fleet_units.insert(u.id);
    }
  }
  return ctx;
}

}  // namespace quarn_design::topology
