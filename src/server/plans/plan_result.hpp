#pragma once
// What a plan proposal and a plan apply answer. MCP tools return their value
// form (record::to_value: keys in byte order); the HTTP apply replies send
// PlanApplyResult compact, in declared order (record::to_compact).

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json/value.hpp"
#include "core/record/fields.hpp"

namespace halvane::plans {

// Seconds a stored plan stays valid, as a proposal reports it.
inline constexpr std::uint64_t kPlanExpiresInSec = 86'400;

struct PlanResult {
  std::optional<std::string> plan_id;  // only for a stored plan
  std::string action;                  // the request's action word
  bool executable = false;
  bool blocked = false;
  bool requires_confirmation = true;
  std::string summary;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  quarn_core::json::Value impact;  // shaped by the action: a delete check, a report, a tag impact
  std::optional<std::uint64_t> expires_in_sec;  // only for a stored plan
  // One line per field the change sets, "名称：旧 → 新", for the person who
  // confirms it (the chat's plan card lists them); filled whenever the plan can be carried out.
  std::optional<std::vector<std::string>> changes;

  friend bool operator==(const PlanResult&, const PlanResult&) = default;
};

struct PlanApplyResult {
  bool ok = true;  // a failed apply is an error, never this record
  std::string plan_id;
  std::string action;
  std::string summary;
  quarn_core::json::Value details;  // what the apply step reports for the action

  friend bool operator==(const PlanApplyResult&, const PlanApplyResult&) = default;
};

constexpr auto record_table(std::type_identity<PlanResult>) {
  namespace r = quarn_core::record;
  using R = PlanResult;
  return r::table<R>("PlanResult", r::optional("plan_id", &R::plan_id),
                     r::required("action", &R::action), r::required("executable", &R::executable),
                     r::required("blocked", &R::blocked),
                     r::required("requires_confirmation", &R::requires_confirmation),
                     r::required("summary", &R::summary), r::required("warnings", &R::warnings),
                     r::required("errors", &R::errors), r::required("impact", &R::impact),
                     r::optional("expires_in_sec", &R::expires_in_sec),
                     r::optional("changes", &R::changes));
}

constexpr auto record_table(std::type_identity<PlanApplyResult>) {
  namespace r = quarn_core::record;
  using R = PlanApplyResult;
  return r::table<R>("PlanApplyResult", r::required("ok", &R::ok),
                     r::required("plan_id", &R::plan_id), r::required("action", &R::action),
                     r::required("summary", &R::summary), r::required("details", &R::details));
}

}  // namespace halvane::plans
