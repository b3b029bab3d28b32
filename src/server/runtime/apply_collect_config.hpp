#pragma once
// Putting new collection settings in force: the one road for the data-source
// and channel endpoints. Callers that read the settings before they change
// them hold the project lock across the call.

#include "core/error.hpp"
#include "server/http/async.hpp"
#include "server/runtime/collect_config.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::runtime {

// Normalises `settings`, writes them as `project/collect.json`, then swaps
// them in whole under the write side of the settings' lock and returns them.
// A failure leaves both the file and the settings in force as they were; an
// invalid configuration fails with its "驱动配置无效：…" text, a failed write
// with the file store's error as it is.
[[nodiscard]] quarn_core::Async<quarn_core::Result<CollectConfig>> apply_collect_config(
    const AppState& state, CollectConfig settings);

}  // namespace halvane::runtime
