#pragma once
// The pending change plans: the folder their files live in and, by plan id,
// the plans themselves behind an ordinary mutex.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "server/mcp_plan/persisted_plan.hpp"

namespace halvane::mcp_plan {

// The greatest age, in milliseconds, at which a plan is still kept (just under a day).
inline constexpr std::int64_t kPlanMaxAgeMs = 86'399'999;

struct PlanStore {
  std::filesystem::path dir;  // <data dir>/pending-plans
  std::mutex mutex;
  std::map<std::string, PersistedPlan> plans;
};

}  // namespace halvane::mcp_plan
