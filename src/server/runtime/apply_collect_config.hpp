#pragma once
// Putting new collection settings in force: the one road for the data-source
// and channel endpoints. Callers that read the settings before they change
// them hold the project lock across the call.

#include <filesystem>
#include <set>
#include <string>

#include "collect/driver/driver_error.hpp"
#include "core/error.hpp"
#include "server/http/async.hpp"
#include "server/project/project_change.hpp"
#include "server/runtime/collect_config.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::runtime {
struct CollectRuntime;
}

namespace halvane::runtime {

// A driver failure as a plain error: its display text, with its kind.
[[nodiscard]] quarn_core::Error driver_error_text(const quarn_collect::driver::DriverError& error);

// The ids of effective channels that are new, gone, or whose fingerprint
// differs between `before` and `after`.
[[nodiscard]] std::set<std::string, std::less<>> changed_channel_ids(const CollectConfig& before,
                                                                     const CollectConfig& after);

// Whether the single-gateway path must start over: another mode, another
// `ulto_url` byte for byte, or channels configured on one side only.
[[nodiscard]] bool legacy_gateway_changed(const CollectConfig& before, const CollectConfig& after);

// Normalises `settings`, writes them as `project/collect.json`, swaps them in
// whole, then resets only what the change touched: the records and values of
// changed channels, or the gateway trends and link when the single-gateway
// settings changed or no channel is configured. Ends with one pass and a wake
// of the loop, and returns the settings in force. A failure before the swap
// leaves the files, the settings and every value as they were; an invalid
// configuration fails with its "驱动配置无效：…" text, a failed write with the
// file store's error as it is. Applies run one at a time up to the resets.
//
// `with` holds the project files that change together with the settings (a
// forced channel delete's tag table): then collect.json and they go to disk
// in one commit (project/project_change.hpp) under the apply's serialisation,
// so a kill leaves all of them old or all new and a failure keeps none. A
// failed commit answers "保存采集配置失败：{path}" over the commit's words,
// except one that stands but could not finish: its settings are put in force
// like a success (the files follow at the next settle) and its failure is
// answered after the pass.
[[nodiscard]] quarn_core::Async<quarn_core::Result<CollectConfig>> apply_collect_config(
    CollectRuntime& runtime, const std::filesystem::path& data_dir, CollectConfig settings,
    project::ProjectChange with);
// Over the state's runtime and data directory.
[[nodiscard]] quarn_core::Async<quarn_core::Result<CollectConfig>> apply_collect_config(
    const AppState& state, CollectConfig settings, project::ProjectChange with);
// The settings alone.
[[nodiscard]] quarn_core::Async<quarn_core::Result<CollectConfig>> apply_collect_config(
    const AppState& state, CollectConfig settings);

}  // namespace halvane::runtime
