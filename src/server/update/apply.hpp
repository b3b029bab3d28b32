#pragma once
// Installing a newer release: the request's checks, then one task that
// fetches the manifest again, downloads and checks the package, unpacks and
// trial-runs it, backs up the project and hands the swap to a replacement
// script started in a process group of its own. Progress and failure go into
// the update state; a script that ends while the server still runs fails
// the install.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "server/update/install_layer.hpp"
#include "server/update/update_state.hpp"

namespace halvane::update {

inline constexpr std::string_view kRemoteApply =
    "在线升级只能在服务所在电脑上操作（用 127.0.0.1 打开），远程只能看有没有新版（架构决策 D06）。";
inline constexpr std::string_view kAlreadyApplying = "已经在升级了";
// The largest package held in memory.
inline constexpr std::uint64_t kPackageCap = 314'572'800;
inline constexpr std::chrono::seconds kDownloadTimeout{600};

// The project's backup before an install: the new backup's file name, none
// when nothing changed.
using PreupdateBackup =
    std::function<quarn_core::Async<quarn_core::Result<std::optional<std::string>>>()>;

// Admits one install: the install check (its refusal with its whole chain), the
// `busy` swap (conflict "已经在升级了"), then `installing` set, `error`
// cleared and the first stage. The caller then starts apply_task.
[[nodiscard]] quarn_core::Status accept_apply(UpdateState& state);

// The install to its hand-over, then the watch over the script. A failure is
// logged and kept in `error`, clearing `installing`, `stage` and `busy`; a
// success changes nothing, so every later request is refused as busy.
[[nodiscard]] quarn_core::Async<void> apply_task(std::shared_ptr<UpdateState> state,
                                                 PreupdateBackup backup);

// The started replacement script.
struct ScriptStarted {
  pid_t pid = -1;
  std::filesystem::path log;
};

// The install up to the started script.
[[nodiscard]] quarn_core::Async<quarn_core::Result<ScriptStarted>> apply(
    std::shared_ptr<UpdateState> state, PreupdateBackup backup);

// Blocking: writes the package into `staging`, unpacks it, finds the new
// installation and runs its program with --version, which must exit 0 and
// print `version` as one of its words; then the layer's verification.
// Returns the new installation's path.
[[nodiscard]] quarn_core::Result<std::filesystem::path> unpack_and_trial_run(
    const InstallLayer& layer, const std::filesystem::path& staging, std::string bytes,
    std::string_view version);

// The first entry called `name` in `dir` or, breadth by breadth, in its
// folders (links followed) down to `depth` levels below.
[[nodiscard]] std::optional<std::filesystem::path> find_app_bundle(
    const std::filesystem::path& dir, std::string_view name, int depth);

void set_stage(UpdateState& state, std::string_view label);

// The record of an attempt as `last.json` holds it.
[[nodiscard]] std::string last_update_text(const LastUpdate& last);

}  // namespace halvane::update
