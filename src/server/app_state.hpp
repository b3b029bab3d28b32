#pragma once
// The application state every handler reads through a const reference. Built
// once at start-up, complete (no member is null), shared by the routers that
// hand it on, and never replaced; the stores behind its handles do their own
// locking.

#include "core/net/bound_address.hpp"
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
class DeleteBackup;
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

// The chat agent's stores.
struct AgentState {
  std::shared_ptr<quarn_agent::store::SessionStore> sessions;
  // The running chat turns, one per session; serving's stop ends them.
  std::shared_ptr<quarn_agent::harness::RunRegistry> runs;
  // How long a chat's event stream may stay silent before a keep-alive comment.
  std::chrono::milliseconds chat_keep_alive{15000};
};

// Shared by the routers; a chat turn keeps the router's handle on it
// (shared_from_this) for as long as it runs.
struct AppState : std::enable_shared_from_this<AppState> {
  std::filesystem::path data_dir;
  // "console" for the interactive server, "windows_service" under the service manager.
  std::string_view run_mode = "console";
  std::shared_ptr<quarn_core::net::BoundAddress> bound_addr =
      std::make_shared<quarn_core::net::BoundAddress>();
  // Taken while the state is built; uptime counts from it.
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  // The data directory as one shared path, the root handed to the project store.
  std::shared_ptr<const std::filesystem::path> shared_data_dir;
  std::shared_ptr<runtime::CollectRuntime> runtime;
  // Held while project files or settings are loaded, changed and saved.
  std::shared_ptr<quarn_core::AsyncMutex> project_lock;
  // Held by a backup run and by an import for its whole apply; an import takes
  // it before the project lock, never after.
  std::shared_ptr<quarn_core::AsyncMutex> backup_lock;
  std::shared_ptr<plans::PlanStore> plans;
  // What a change puts in force after its save: the collection runtime's
  // refresh; tests record.
  std::shared_ptr<changes::Refresh> refresh;
  // Who carries out confirmed plugin plans and pushes.
  std::shared_ptr<plans::PluginPlanApplier> plugin_plans;
  // The previews of plugin plans (plugin_plans/).
  std::shared_ptr<plans::PluginPlanPreviews> plugin_previews;
  std::shared_ptr<plans::PushApplier> push;
  // Two headless-browser snapshots at a time.
  std::shared_ptr<quarn_core::AsyncSemaphore> snapshot_permits;
  std::shared_ptr<quarn_plugins::host::PluginHost> plugins;
  // What the plugin sources' registry reads from outside (the environment,
  // the official index's keys, the client set-up): the process's; tests put
  // in a loopback index server's.
  std::shared_ptr<const quarn_plugins::registry::Surroundings> plugin_sources;
  std::shared_ptr<AgentState> agent;
  // The screen summaries decoded so far, shared by health and the screen list.
  std::shared_ptr<project::ScreenSummaryCache> screen_summaries =
      std::make_shared<project::ScreenSummaryCache>();
  // The backup package a screen delete makes first. Tests put their own in.
  std::shared_ptr<const backup::DeleteBackup> delete_backup;
  // The update check's findings and an install's progress; the check loop
  // holds it too.
  std::shared_ptr<update::UpdateState> update;
};

}  // namespace halvane
