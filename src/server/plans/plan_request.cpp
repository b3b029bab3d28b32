/*
 * Decodes a plan request from a JSON value or from text, both through the tables of PlanRequest,
 * and answers its action word.
 */
#include "server/plans/plan_request.hpp"

#include <utility>

#include "core/record/read.hpp"

namespace halvane::plans {

namespace record = quarn_core::record;

static_assert(record::tagged_table_of<PlanRequest>.words() == kPlanActionWords,
              "the request's words are the action words, in their order");

std::string_view action_word(const PlanRequest& request) {
  // RenameTag is alternative 4, so it answers kPlanActionWords[4]; the variant's order must
  // therefore follow the words.
  return kPlanActionWords[request.index()];
}

record::DecodeResult<PlanRequest> read_plan_request(quarn_core::json::Value value) {
  return record::from_value<PlanRequest>(std::move(value));
}

record::DecodeResult<PlanRequest> read_plan_request_text(std::string_view text) {
  return record::from_text<PlanRequest>(text);
}

}  // namespace halvane::plans
