#pragma once
// A change plan as stored in pending-plans/<id>.json. The stored action is
// held as the JSON value it was written as until its own reader exists; the
// envelope's four keys are all required.

#include <cstdint>
#include <string>
#include <type_traits>

#include "core/json/value.hpp"
#include "core/record/fields.hpp"

namespace halvane::mcp_plan {

struct PersistedPlan {
  std::string id;
  std::string action_label;
  std::int64_t created_at_ms = 0;  // milliseconds since the epoch
  quarn_core::json::Value action;

  friend bool operator==(const PersistedPlan&, const PersistedPlan&) = default;
};

constexpr auto record_table(std::type_identity<PersistedPlan>) {
  namespace r = quarn_core::record;
  using R = PersistedPlan;
  return r::table<R>(
      "PersistedPlan", r::required("id", &R::id), r::required("action_label", &R::action_label),
      r::required("created_at_ms", &R::created_at_ms), r::required("action", &R::action));
}

}  // namespace halvane::mcp_plan
