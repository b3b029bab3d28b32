/*
 * Judges a screen in two stages: validation first, then the modelling rules, which run only on a
 * screen without validation faults. The rules share one read-only context built from the screen,
 * and each adds its outcome to the same report. Their call order is the order of the verdicts, and
 * the totals are computed at the end.
 */
#include "design/topology/check_topology.hpp"

#include <utility>

#include "design/topology/rules.hpp"
#include "design/validate/validate_screen.hpp"

namespace quarn_design::topology {

TopologyReport check_topology(const quarn_core::screen::Screen& screen) {
  TopologyReport report;
  std::vector<std::string> faults = validate::validate_screen(screen);
  if (!faults.empty()) {
    // A screen that is not well formed is not judged by the modelling rules.
    rule_result(report, "T0", "模型结构校验", std::move(faults), {});
  } else {
    const CheckContext ctx = build_check_context(screen);
    rule_fleet_material(screen, ctx, report);
    rule_parallel_groups(screen, ctx, report);
    rule_connectivity(screen, ctx, report);
    rule_return_lines(screen, ctx, report);
    rule_point_units(screen, ctx, report);
    rule_status_words(screen, ctx, report);
    rule_media(screen, ctx, report);
    rule_demo_controls(screen, ctx, report);
  }
  // Both totals read what the rules left in the report, so they must follow the last rule. Only
  // errors decide `ok`.
  report.ok = report.errors.empty();
  report.score = topology_score(report.rules);
  return report;
}

}  // namespace quarn_design::topology
