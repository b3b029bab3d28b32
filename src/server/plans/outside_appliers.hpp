#pragma once
// The two plan kinds carried out outside this project: plugin plans by the
// plugin API, pushes by the receiving instance. The state holds one of each;
// until those subsystems exist the null ones answer that this build cannot
// carry them out.

#include <memory>
#include <string>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"

namespace halvane::plans {

class PluginPlan;
class PushPlan;

// What the plugin API reports for an applied plugin plan.
struct PluginApplied {
  std::string summary;
  quarn_core::json::Value details;
};

// What a push reports: the target's name and address for the summary, its
// public view and the peer's reply unchanged for the details.
struct PushApplied {
  std::string target_name;
  std::string target_address;
  quarn_core::json::Value target;
  quarn_core::json::Value reply;
};

class PluginPlanApplier {
 public:
  virtual ~PluginPlanApplier() = default;
  // Re-checks and carries out the plan.
  virtual quarn_core::Async<quarn_core::Result<PluginApplied>> apply(const PluginPlan& plan) = 0;
};

class PushApplier {
 public:
  virtual ~PushApplier() = default;
  // Sends the apply request with the precheck token to the push target.
  virtual quarn_core::Async<quarn_core::Result<PushApplied>> apply(const PushPlan& plan) = 0;
};

[[nodiscard]] std::shared_ptr<PluginPlanApplier> null_plugin_plan_applier();
[[nodiscard]] std::shared_ptr<PushApplier> null_push_applier();

}  // namespace halvane::plans
