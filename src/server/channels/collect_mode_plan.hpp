#pragma once
// The collection planning lives in runtime/; these names stay reachable here
// for the tag overview until it includes the planning from there.

#include "server/runtime/collect_mode_plan.hpp"

namespace halvane::channels {

using runtime::calc_dependencies;
using runtime::CollectModePlan;
using runtime::index_tags;
using runtime::plan_collect_modes;
using runtime::TagCollectDecision;
using runtime::TagIndex;

}  // namespace halvane::channels
