#pragma once
// The live values the tag list and the assistant tools show, collected first
// when a screen of the project has never been.

#include <vector>

#include "core/async/async.hpp"
#include "core/tag_table/live_value.hpp"
#include "core/tag_table/tag_def.hpp"

namespace halvane::runtime {

struct CollectRuntime;

// evaluate_calc_tags without tick samples, after waiting for an explicit
// collection when the screens list and one of them has no snapshot yet. No
// lock is held while it waits. Both arguments must outlive the call.
[[nodiscard]] quarn_core::Async<quarn_core::tag_table::LiveValues> latest_values(
    CollectRuntime& runtime, const std::vector<quarn_core::tag_table::TagDef>& tags);

}  // namespace halvane::runtime
