#pragma once
// Forgetting a deleted screen in the collection runtime.

#include <string_view>

#include "server/runtime/collect_runtime.hpp"

namespace halvane::runtime {

// Drops the screen's simulator state, trends, snapshot and tick counter, and
// its live-update channel, which ends every open session of the screen; each
// uncounts itself as it ends. The tag samples stay. Never fails.
void remove_screen_state(CollectRuntime& runtime, std::string_view screen_id);

}  // namespace halvane::runtime
