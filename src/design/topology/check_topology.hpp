#pragma once
// The modelling check of a screen: eight rules that keep a process screen true
// to the plant it shows. Pure: it reads only the screen, keeps no state and
// never fails; every problem becomes a finding of the report.

#include <optional>
#include <string>
#include <string_view>

#include "core/screen/screen.hpp"
#include "design/topology/report.hpp"

namespace quarn_design::topology {

// A screen that fails validation gets the single verdict "T0" with the
// validation messages as its errors and score 0; any other screen gets the
// verdicts of T1 to T8 in order.
[[nodiscard]] TopologyReport check_topology(const quarn_core::screen::Screen& screen);

// The engineering-unit check of one measurement point: none, or one finding
// that starts with `owner` (where the point hangs, e.g. 设备「1#泵」).
[[nodiscard]] std::optional<std::string> check_point_units(const quarn_core::screen::PointDef& point,
                                                           std::string_view owner);

}  // namespace quarn_design::topology
