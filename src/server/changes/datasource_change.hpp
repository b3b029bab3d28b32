#pragma once
// The data-source settings, project/collect.json, as the settings page
// saves them: new collection settings put in force and written in one apply
// (runtime::apply_collect_config), under the project lock, so the file and
// the settings in force always come from the same save or channel edit.

#include "core/error.hpp"
#include "server/http/async.hpp"
#include "server/runtime/collect_config.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::changes {

// The settings in force after the apply, or its error as it is: an invalid
// configuration's "驱动配置无效：…" text, or the file store's failure.
[[nodiscard]] quarn_core::Async<quarn_core::Result<runtime::CollectConfig>> save_datasource(
    const AppState& state, runtime::CollectConfig settings);

}  // namespace halvane::changes
