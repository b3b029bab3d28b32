#include "server/agent_api/session_endpoints.hpp"

#include "server/agent_api/sorted_json.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "agent/harness/run_registry.hpp"
#include "agent/store/session_store.hpp"
#include "core/async/run_blocking.hpp"
#include "core/json/value.hpp"
#include "core/record/write.hpp"
#include "core/text/white_space.hpp"
#include "server/http/error_body.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/typed_reply.hpp"
#include "server/plans/plan_store.hpp"

namespace halvane::agent_api {
namespace {

namespace json = quarn_core::json;
using quarn_agent::store::PlanCardRecord;
using quarn_agent::store::SessionDetail;
using quarn_agent::store::SessionSummary;
using quarn_core::ErrorKind;

std::string path_id(const http::Request& request, std::string_view name) {
  return std::string(request.param(name).value_or(""));
}

// The cards a read must check: pending and not blocked.
std::vector<PlanCardRecord*> cards_to_check(SessionDetail& session) {
  std::vector<PlanCardRecord*> out;
  for (auto& message : session.messages)
    for (auto& card : message.plan_cards)
      if (card.status == "pending" && !card.blocked) out.push_back(&card);
  return out;
}

// Of the cards, those whose plan the store no longer holds; one lock taking
// and one purge for all of them. Blocks (the purge deletes files).
std::vector<PlanCardRecord*> cards_without_plan(plans::PlanStore& store,
                                                const std::vector<PlanCardRecord*>& cards) {
  std::vector<std::string> ids;
  ids.reserve(cards.size());
  for (const PlanCardRecord* card : cards) ids.emplace_back(quarn_core::text::trim(card->plan_id));
  const std::vector<bool> held = store.holds_each(ids);
  std::vector<PlanCardRecord*> gone;
  for (std::size_t i = 0; i < cards.size(); ++i)
    if (!held[i]) gone.push_back(cards[i]);
  return gone;
}

// The replies are written straight from the records, keys in byte order as
// in the value form, without building the tree first.
struct SessionListReply {
  const std::vector<SessionSummary>* sessions = nullptr;
};

quarn_core::Status write_reply_body(json::Emitter& e, const SessionListReply& reply) {
  e.begin_object();
  e.key("sessions");
  e.begin_array();
  for (const SessionSummary& s : *reply.sessions) write_sorted(e, s);
  e.end_array();
  e.end_object();
  return {};
}

struct SessionReply {
  const OpenedSession* opened = nullptr;
};

quarn_core::Status write_reply_body(json::Emitter& e, const SessionReply& reply) {
  e.begin_object();
  e.key("running");
  e.value(reply.opened->running);
  e.key("session");
  write_sorted(e, reply.opened->session);
  e.end_object();
  return {};
}

}  // namespace

quarn_core::Async<quarn_core::Result<std::optional<OpenedSession>>> open_session(
    const AppState& state, const std::string& id) {
  auto& sessions = *state.agent->sessions;
  // The read and the card checks in one trip to the blocking pool.
  auto found = co_await quarn_core::run_blocking(
      [&]() -> quarn_core::Result<std::optional<SessionDetail>> {
        auto read = sessions.get_session(id);
        if (!read || !*read) return read;
        auto cards = cards_to_check(**read);
        if (cards.empty()) return read;
        for (PlanCardRecord* card : cards_without_plan(*state.plans, cards)) {
          card->status = "expired";
          card->result_text = std::string(kCardPlanGone);
          // Only a card still pending turns: an apply or cancel that came in
          // since keeps its outcome. A failed mark still shows the card expired.
          (void)sessions.mark_plan_card_status(card->plan_id, "expired", kCardPlanGone,
                                               std::string("pending"));
        }
        return read;
      });
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::optional<OpenedSession>();
  OpenedSession opened{.session = std::move(**found)};
  opened.running = state.agent->runs->is_running(id);
  co_return std::optional<OpenedSession>(std::move(opened));
}

quarn_core::Async<http::Response> list_sessions(const AppState& state, http::Request& /*request*/) {
  auto& sessions = *state.agent->sessions;
  auto listed = co_await quarn_core::run_blocking([&] { return sessions.list_sessions(); });
  if (!listed) co_return http::error_reply(listed.error());
  const SessionListReply reply{&*listed};
  co_return http::typed_reply(reply);
}

quarn_core::Async<http::Response> create_session(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_optional_json<CreateSessionReq>(request);
  if (!body) co_return std::move(body.error());
  std::string title(kNewSessionTitle);
  if (*body && (*body)->title) title = *(*body)->title;
  auto& sessions = *state.agent->sessions;
  auto created = co_await quarn_core::run_blocking([&] { return sessions.create_session(title); });
  if (!created) co_return http::error_reply(created.error());
  co_return http::typed_reply(*created);
}

quarn_core::Async<http::Response> get_session(const AppState& state, http::Request& request) {
  const std::string id = path_id(request, "id");
  auto opened = co_await open_session(state, id);
  if (!opened) co_return http::error_reply(opened.error());
  if (!*opened)
    co_return http::error_reply(
        quarn_core::Error(ErrorKind::not_found, std::string(kSessionNotFound)));
  const SessionReply reply{&**opened};
  co_return http::typed_reply(reply);
}

quarn_core::Async<http::Response> delete_session(const AppState& state, http::Request& request) {
  const std::string id = path_id(request, "id");
  // A running turn is asked to stop; its rows go at once, without waiting.
  (void)state.agent->runs->stop(id);
  auto& sessions = *state.agent->sessions;
  auto deleted = co_await quarn_core::run_blocking([&] { return sessions.delete_session(id); });
  if (!deleted) co_return http::error_reply(deleted.error());
  const json::Value reply(json::Object{{"deleted", *deleted}});
  co_return http::typed_reply(reply);
}

quarn_core::Async<http::Response> stop_session(const AppState& state, http::Request& request) {
  const std::string id = path_id(request, "id");
  const json::Value reply(json::Object{{"stopped", state.agent->runs->stop(id)}});
  co_return http::typed_reply(reply);
}

}  // namespace halvane::agent_api
