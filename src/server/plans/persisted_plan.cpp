/*
 * Converts plans to and from file text through their record tables, with a check of the action's
 * numbers before writing.
 */
#include "server/plans/persisted_plan.hpp"

#include <variant>

#include "core/record/finite.hpp"
#include "core/record/read.hpp"
#include "core/record/write.hpp"

namespace halvane::plans {

namespace record = quarn_core::record;

record::DecodeResult<PersistedPlan> read_persisted_plan(std::string_view text) {
  return record::from_text<PersistedPlan>(text);
}

quarn_core::Result<std::string> encode_persisted_plan(const PersistedPlan& plan) {
  // The path found starts inside the held alternative, so tags[0].scale gets the prefix that makes
  // it action.tags[0].scale.
  auto path = std::visit([](const auto& kind) { return record::non_finite_path(kind); },
                         static_cast<const PersistedAction::variant&>(plan.action));
  if (path) return quarn_core::fail("action." + *path + " is not a finite number");
  return record::to_compact(plan);
}

}  // namespace halvane::plans
