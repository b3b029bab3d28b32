#pragma once
// The two plan kinds carried out outside this project: plugin plans by the
// plugin plans folder, pushes by the receiving instance. The state holds one
// of each; the null ones answer that this build cannot carry them out. Both
// are wired in at assembly, so the plan layer never includes the plugin host
// or the sender.

#include <memory>
#include <string>
#include <utility>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "server/plans/plan_store.hpp"
#include "server/push/records.hpp"

namespace halvane::plans {

// A push prechecked by the peer: the target as it was found and the one-time
// token the peer granted. Held in memory only.
struct PushProjectPlan final : PushPlan {
  PushProjectPlan(push::Target found, std::string granted)
      : target(std::move(found)), token(std::move(granted)) {}
  push::Target target;
  std::string token;
};

// What the plugin plans folder reports for an applied plugin plan.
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
  // Packs this project and lets `target` precheck it: the peer's reply.
  virtual quarn_core::Async<quarn_core::Result<quarn_core::json::Value>> precheck(
      const push::Target& target, bool keep_comm) = 0;
  // Sends the apply request with the precheck token to the push target.
  virtual quarn_core::Async<quarn_core::Result<PushApplied>> apply(const PushPlan& plan) = 0;
};

[[nodiscard]] std::shared_ptr<PluginPlanApplier> null_plugin_plan_applier();
[[nodiscard]] std::shared_ptr<PushApplier> null_push_applier();

}  // namespace halvane::plans
