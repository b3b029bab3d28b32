#pragma once
// Carrying out a confirmed plugin plan, the plan layer's applier over it, and
// the apply of a plugin plan by its id that the plugin page's door makes.
//
// An install checks and installs one private copy of its source, so what a
// person confirmed is what lands, whatever happens to the source meanwhile:
//  1. stages the source (a folder where it stands, an archive unpacked);
//  2. refuses a source that is the installed copy itself, before copying;
//  3. copies the staged root, through list_files, into a new private folder
//     `.staging/apply-<id>-…`, gone when the apply ends, success or not;
//     the staged source is released; from here only the copy is read;
//  4. validates the copy: kRevalidateFailed with its errors;
//  5. its manifest must name the previewed id: kIdChanged;
//  6. its fingerprint must be the previewed one: kFilesChanged;
//  7. a program plugin runs a trial (handshake only) on a second, throwaway
//     copy of the private one, so a program writing into its own folder
//     changes nothing installed; a failed trial is kTrialFailed and nothing
//     is installed;
//  8. the source text: the download record's source and address, else the path;
//  9. takes the plugin change lock, stops the plugin and moves the private
//     copy into place (install_stage), so the installed files are the
//     checked ones; a failed install releases the lock: no log line, no reload;
// 10. writes the install line into the plugin's log (failures ignored);
// 11. reloads the plugin's record and releases the lock;
// 12. remembers a folder source's parent among the development folders;
// 13-15. the notes, the summary and the details.
// A rollback or uninstall takes the lock, stops the plugin, changes its files
// through the store, logs, reloads and releases. The lock is held only from
// the stop to the reload, never across staging, copying, checks or the trial,
// so applies of the whole server change plugins one after the other. All
// file work runs on the blocking pool.

#include <functional>
#include <memory>
#include <string_view>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "server/plans/outside_appliers.hpp"
#include "server/plans/plan_result.hpp"
#include "server/plugin_plans/preview.hpp"

namespace halvane {
struct AppState;
}

namespace quarn_plugins::host {
class PluginHost;
}

namespace halvane::plugin_plans {

inline constexpr std::string_view kRevalidateFailed = "二次校验没过：{}";
inline constexpr std::string_view kIdChanged = "预览之后插件 id 变了（{} → {}），请重新出计划";
inline constexpr std::string_view kFilesChanged =
    "预览之后插件文件被改过，请重新调用 quarn_plugin_install 出计划";
inline constexpr std::string_view kTrialFailed =
    "试跑没通过（{}）；没有安装，先用 quarn_plugin_try 排错";
inline constexpr std::string_view kNotAPluginPlan = "计划 {} 不是插件变更计划，请在出这个计划的地方确认执行";

// Points of the flow that tests watch.
enum class ApplyStep {
  checked,   // the private copy passed every check (and its trial): just before the lock
  stopped,   // the plugin is stopped, under the lock
  changed,   // the store's change is done, under the lock
  reloaded,  // the record is reloaded, just before the lock is released
};

struct ApplySeams {
  // Tests only: runs on the blocking pool right after each step, with the
  // plugin's id.
  std::function<void(std::string_view id, ApplyStep step)> after_step;
};

// Summary and details as the plan layer reports them; failures carry the
// store's, the host's or the checks' errors with their kinds.
[[nodiscard]] quarn_core::Async<quarn_core::Result<plans::PluginApplied>> apply_plugin_plan(
    const PluginPlanAction& action, quarn_plugins::host::PluginHost& host,
    const ApplySeams& seams = {});

// The plan layer's applier over `host`.
[[nodiscard]] std::shared_ptr<plans::PluginPlanApplier> plugin_plan_applier(
    std::shared_ptr<quarn_plugins::host::PluginHost> host, ApplySeams seams = {});

// The plugin plan of `plan_id` through the plan layer's apply. A plan of
// another kind is refused (kNotAPluginPlan, invalid_input) and stays stored
// for its own door; the look purges expired plans and their files. Every
// other failure is the plan layer's.
[[nodiscard]] quarn_core::Async<quarn_core::Result<plans::PlanApplyResult>> apply_confirmed(
    const AppState& state, std::string_view plan_id);

}  // namespace halvane::plugin_plans
