/*
 * Picks a colour through ascending upper bounds where the first match wins, so 10 kV fails 1.5 and
 * stops at 20.
 */
#include "design/layout/voltage_color.hpp"

#include "core/catalog/catalog.hpp"

namespace quarn_design::layout {

std::string voltage_level_color(std::optional<double> kv, std::string_view medium) {
  if (!kv) return std::string(quarn_core::catalog::medium_color(medium));
  const double v = *kv;
  if (v <= 0.01) return "#a78bfa";
  if (v <= 1.5) return "#38bdf8";
  if (v <= 20.0) return "#22c55e";
  if (v <= 66.0) return "#f59e0b";
  return "#f43f5e";
}

}  // namespace quarn_design::layout
