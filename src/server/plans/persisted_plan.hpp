#pragma once
// A change plan as stored in pending-plans/<id>.json: one compact line, no
// line feed, the envelope's four keys all required.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.hpp"
#include "core/record/decode_error.hpp"
#include "core/record/fields.hpp"
#include "server/plans/persisted_action.hpp"

namespace halvane::plans {

struct PersistedPlan {
  std::string id;
  std::string action_label;  // the request's action word; the action's kind for stored plans
  std::int64_t created_at_ms = 0;  // milliseconds since the epoch
  PersistedAction action;

  friend bool operator==(const PersistedPlan&, const PersistedPlan&) = default;
};

constexpr auto record_table(std::type_identity<PersistedPlan>) {
  namespace r = quarn_core::record;
  using R = PersistedPlan;
  return r::table<R>(
      "PersistedPlan", r::required("id", &R::id), r::required("action_label", &R::action_label),
      r::required("created_at_ms", &R::created_at_ms), r::required("action", &R::action));
}

// The whole text of a plan file; only white space may follow the plan.
[[nodiscard]] quarn_core::record::DecodeResult<PersistedPlan> read_persisted_plan(
    std::string_view text);

// The text of a plan file. A float that is not finite would be written null
// and refused when the file is read back, so such a plan is refused here with
// "{path} is not a finite number" ("action.tags[0].scale ...").
[[nodiscard]] quarn_core::Result<std::string> encode_persisted_plan(const PersistedPlan& plan);

}  // namespace halvane::plans
