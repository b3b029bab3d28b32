#include "server/agent_api/plan_card_endpoints.hpp"

#include <optional>
#include <string>
#include <utility>

#include "agent/store/session_store.hpp"
#include "core/async/run_blocking.hpp"
#include "core/record/fields.hpp"
#include "server/http/error_body.hpp"
#include "server/http/typed_reply.hpp"
#include "server/plans/apply_plan.hpp"
#include "server/plans/plan_store.hpp"

namespace halvane::agent_api {
namespace {

using quarn_core::ErrorKind;

struct CancelReply {
  bool ok = true;
  std::string plan_id;
  std::string status = "cancelled";
};

constexpr auto record_table(std::type_identity<CancelReply>) {
  namespace r = quarn_core::record;
  using R = CancelReply;
  return r::table<R>("CancelReply", r::required("ok", &R::ok),
                     r::required("plan_id", &R::plan_id), r::required("status", &R::status));
}

// Marks the cards of the plan whatever their status: the card shows what the
// last attempt on its plan came to. A store failure never changes the reply.
quarn_core::Async<void> mark_cards(const AppState& state, const std::string& plan_id,
                                   std::string_view status, const std::string& text) {
  auto& sessions = *state.agent->sessions;
  co_await quarn_core::run_blocking(
      [&] { (void)sessions.mark_plan_card_status(plan_id, status, text, std::nullopt); });
}

}  // namespace

quarn_core::Async<http::Response> apply_plan(const AppState& state, http::Request& request) {
  const std::string plan_id(request.param("plan_id").value_or(""));
  auto applied = co_await plans::apply_plan(state, plan_id);
  if (applied) {
    co_await mark_cards(state, plan_id, "applied", applied->summary);
    co_return http::typed_reply(*applied);
  }
  const quarn_core::Error& error = applied.error();
  if (error.kind() == ErrorKind::gone) {
    // An applied or cancelled card tried again turns expired too: its plan is
    // gone, and the card offers to make a new one.
    co_await mark_cards(state, plan_id, "expired", error.message());
    co_return http::error_reply(error);
  }
  // Any other failure refuses the confirmation (a fixed status); the card
  // stays, and the next session read finds the plan consumed.
  co_return http::error_reply(400, error.message());
}

quarn_core::Async<http::Response> cancel_plan(const AppState& state, http::Request& request) {
  const std::string plan_id(request.param("plan_id").value_or(""));
  co_await quarn_core::run_blocking([&] { state.plans->cancel(plan_id); });
  const std::string text(kCardCancelled);
  co_await mark_cards(state, plan_id, "cancelled", text);
  co_return http::typed_reply(CancelReply{.plan_id = plan_id});
}

}  // namespace halvane::agent_api
