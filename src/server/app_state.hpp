#pragma once
// The application state every handler reads through a const reference. Built
// once at start-up by runtime::build_state, complete (every handle is a
// NotNull, and the parts have no default, so a state missing one does not
// compile), shared by the routers that hand it on, and never replaced; the
// stores behind its handles do their own locking.

#include "core/net/bound_address.hpp"
#include "core/not_null.hpp"
#include "server/project/screen_summary_cache.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace quarn_agent::store {
class SessionStore;
}
namespace quarn_agent::harness {
class RunRegistry;
}
namespace quarn_plugins::host {
class PluginHost;
}
namespace quarn_plugins::registry {
struct Surroundings;
}
namespace halvane::plans {
class PlanStore;
class PluginPlanApplier;
class PluginPlanPreviews;
class PushApplier;
}
namespace halvane::changes {
class Refresh;
}
namespace halvane::backup {
struct BackupCaches;
class DeleteBackup;
class PendingImports;
}
namespace halvane::mcp_api {
class LentDescriptorMemo;
}
namespace halvane::runtime {
struct CollectRuntime;
}
namespace halvane::update {
class UpdateState;
}
namespace quarn_core {
class AsyncMutex;
class AsyncSemaphore;
}  // namespace quarn_core

namespace halvane {

// A shared handle that is never null.
template <class T>
using Handle = quarn_core::NotNull<std::shared_ptr<T>>;

// The chat agent's stores.
struct AgentState {
  Handle<quarn_agent::store::SessionStore> sessions;
  // The running chat turns, one per session; serving's stop ends them.
  Handle<quarn_agent::harness::RunRegistry> runs;
  // How long a chat's event stream may stay silent before a keep-alive comment.
  std::chrono::milliseconds chat_keep_alive{15000};
};

// What the state holds, given whole to its constructor.
struct AppParts {
  std::filesystem::path data_dir;
  // "console" for the interactive server, "windows_service" under the service manager.
  std::string_view run_mode = "console";
  Handle<quarn_core::net::BoundAddress> bound_addr;
  // Taken while the state is built; uptime counts from it.
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  // The data directory as one shared path, the root handed to the project store.
  Handle<const std::filesystem::path> shared_data_dir;
  Handle<runtime::CollectRuntime> runtime;
  // Held while project files or settings are loaded, changed and saved.
  Handle<quarn_core::AsyncMutex> project_lock;
  // Held by a backup run and by an import for its whole apply; an import takes
  // it before the project lock, never after.
  Handle<quarn_core::AsyncMutex> backup_lock;
  Handle<plans::PlanStore> plans;
  // What a change puts in force after its save: the collection runtime's
  // refresh; tests record.
  Handle<changes::Refresh> refresh;
  // Who carries out confirmed plugin plans and pushes.
  Handle<plans::PluginPlanApplier> plugin_plans;
  // The previews of plugin plans (plugin_plans/).
  Handle<plans::PluginPlanPreviews> plugin_previews;
  Handle<plans::PushApplier> push;
  // Two headless-browser snapshots at a time.
  Handle<quarn_core::AsyncSemaphore> snapshot_permits;
  Handle<quarn_plugins::host::PluginHost> plugins;
  // The descriptors of the tools `plugins` lends, as MCP lists them: made
  // once per loan list it hands out.
  Handle<mcp_api::LentDescriptorMemo> lent_tools;
  // What the plugin sources' registry reads from outside (the environment,
  // the official index's keys, the client set-up): the process's; tests put
  // in a loopback index server's.
  Handle<const quarn_plugins::registry::Surroundings> plugin_sources;
  Handle<AgentState> agent;
  // The screen summaries decoded so far, shared by health and the screen list.
  Handle<project::ScreenSummaryCache> screen_summaries;
  // What the backups made and listed for this state keep in memory: every
  // backup entry point is handed these, the delete backup below included.
  Handle<backup::BackupCaches> backup_caches;
  // The backup package a screen delete makes first. Tests put their own in.
  Handle<const backup::DeleteBackup> delete_backup;
  // The prechecked packages waiting for their apply.
  Handle<backup::PendingImports> pending_imports;
  // The update check's findings and an install's progress; the check loop
  // holds it too.
  Handle<update::UpdateState> update;
};

// Shared by the routers; a chat turn keeps the router's handle on it
// (weak_from_this) for as long as it runs.
struct AppState : AppParts, std::enable_shared_from_this<AppState> {
  explicit AppState(AppParts parts) : AppParts(std::move(parts)) {}
};

}  // namespace halvane
