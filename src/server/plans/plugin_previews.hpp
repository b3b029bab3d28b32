#pragma once
// The previews of plugin plans. The plugin plans folder builds them (it
// knows the plugin host and the store); the plan layer reaches them only
// through this interface, wired in at assembly, so neither includes the
// other's previews. The null one answers that this build has no plugin plans.

#include <memory>
#include <string>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "server/plans/preview_parts.hpp"

namespace halvane::plans {

class PluginPlanPreviews {
 public:
  virtual ~PluginPlanPreviews() = default;
  // Each keeps a PluginPlan in the draft when nothing blocks it. A failure is
  // no plan: the caller reports it.
  virtual quarn_core::Async<quarn_core::Result<preview::Draft>> install(std::string path) = 0;
  virtual quarn_core::Async<quarn_core::Result<preview::Draft>> rollback(std::string id) = 0;
  virtual quarn_core::Async<quarn_core::Result<preview::Draft>> uninstall(std::string id) = 0;
};

[[nodiscard]] std::shared_ptr<PluginPlanPreviews> null_plugin_plan_previews();

}  // namespace halvane::plans
