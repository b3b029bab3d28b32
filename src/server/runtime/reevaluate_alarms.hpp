#pragma once
// The alarm state brought up to date outside the tick, after alarm rules,
// shelves or screens changed: a collection when some screen has never been
// collected, else one alarm evaluation over the stored snapshots, broadcast
// to the open screens at once. File and database work runs on the blocking
// pool; no lock is held across a wait.

#include <string_view>

#include "core/async/async.hpp"
#include "core/error.hpp"

namespace halvane::runtime {

struct CollectRuntime;

// Whether some listed screen has no snapshot yet. The listing is read before
// the store lock is taken; a listing that fails counts as none. Blocking.
[[nodiscard]] bool screen_without_snapshot(CollectRuntime& runtime);

// A collection now when a listed screen has no snapshot; otherwise the tag
// table (empty when unreadable) and the reloaded rules are evaluated over the
// stored snapshots, which are marked and broadcast, and the alarms count as
// evaluated.
[[nodiscard]] quarn_core::Async<void> reevaluate_alarms(CollectRuntime& runtime);

// Lifts the rule's shelf: the engine's error as it is, with nothing
// re-evaluated; else whether the rule was shelved, once reevaluate_alarms has
// run to the end.
[[nodiscard]] quarn_core::Async<quarn_core::Result<bool>> unshelve_rule(CollectRuntime& runtime,
                                                                        std::string_view rule_id);

}  // namespace halvane::runtime
