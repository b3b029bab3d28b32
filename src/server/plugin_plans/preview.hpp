#pragma once
// Plugin plans: the previews of an install (or upgrade), a rollback and an
// uninstall, what an executable one carries to its apply, and the one
// proposal every door (the HTTP route, the MCP tools and so the chat agent)
// makes of them. A preview changes nothing installed and never starts a
// plugin's program: the trial run belongs to the confirmed apply, after a
// person has seen what the plugin declares.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "server/plans/plan_result.hpp"
#include "server/plans/plan_store.hpp"
#include "server/plans/plugin_previews.hpp"
#include "server/plans/preview_parts.hpp"

namespace halvane {
struct AppState;
}

namespace quarn_plugins::host {
class PluginHost;
class PluginRecords;
}  // namespace quarn_plugins::host

namespace halvane::plugin_plans {

// The change a plugin plan carries; held in the plan store's memory only.
struct PluginPlanAction final : plans::PluginPlan {
  struct Install {
    std::string path;         // the source as the preview used it, trimmed
    std::string fingerprint;  // of the staged folder at preview time
    std::string id;           // the manifest's
    friend bool operator==(const Install&, const Install&) = default;
  };
  struct Rollback {
    std::string id;
    friend bool operator==(const Rollback&, const Rollback&) = default;
  };
  struct Uninstall {
    std::string id;
    friend bool operator==(const Uninstall&, const Uninstall&) = default;
  };
  using Change = std::variant<Install, Rollback, Uninstall>;

  explicit PluginPlanAction(Change what) : change(std::move(what)) {}
  Change change;
};

// The install source's path, trimmed and absolute; refusals are invalid_input.
// Nothing checks that it exists.
[[nodiscard]] quarn_core::Result<std::string> path_arg(std::string_view text);

// Blocking (staging and unpacking, validation, the download record, the
// installed plugin's status, the fingerprint). Fails when the path is
// refused, the source cannot be staged or the staged folder not read; every
// other finding is a warning or an error of the draft.
[[nodiscard]] quarn_core::Result<plans::preview::Draft> plan_install(
    quarn_plugins::host::PluginHost& host, std::string_view path);
// Blocking (the installed plugin's status). Fails for an id not installed.
[[nodiscard]] quarn_core::Result<plans::preview::Draft> plan_rollback(
    quarn_plugins::host::PluginRecords& records, std::string_view id);
[[nodiscard]] quarn_core::Result<plans::preview::Draft> plan_uninstall(
    quarn_plugins::host::PluginHost& host, std::string_view id);

// The builders above on the blocking pool, for the plan layer.
[[nodiscard]] std::shared_ptr<plans::PluginPlanPreviews> plugin_plan_previews(
    std::shared_ptr<quarn_plugins::host::PluginHost> host);

// The plan the action word names ("install" of `path`, "rollback" or
// "uninstall" of `id`, compared exactly), previewed and held by the plan
// layer like every plan. An unknown word is invalid_input; a failed preview
// is its error. Whether the caller may propose plugin plans is decided
// before this is called.
[[nodiscard]] quarn_core::Async<quarn_core::Result<plans::PlanResult>> propose(
    const AppState& state, std::string_view action, std::string path, std::string id);

}  // namespace halvane::plugin_plans
