// Confirming and cancelling plan cards over HTTP on loopback, with plans made
// by a preview over a small project: the reply, the project file, the card's
// stored outcome (a card tried again after its plan went turns expired),
// racing applies, and the
// cross-site guard on every route of the agent that changes something.

#include "server/agent_api/plan_card_endpoints.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>

#include "agent/harness/run_registry.hpp"
#include "agent/store/model_config.hpp"
#include "core/json/reader.hpp"
#include "server/agent_api/agent_api_fixture.hpp"
#include "server/agent_api/plan_fixture.hpp"
#include "server/agent_api/session_endpoints.hpp"
#include "server/plans/apply_plan.hpp"
#include "server/plans/plan_store.hpp"
#include "support/project_dir.hpp"

namespace {

namespace core_json = quarn_core::json;
using halvane_test::AgentApi;
using halvane_test::AgentHeaders;
using halvane_test::card_of;
using halvane_test::project_with_tags;
using halvane_test::rename_plan;
using halvane_test::session_with_cards;
using halvane_test::stored_cards;

// Makes a real rename plan through a preview, stores a chat session whose card names it, and then
// applies or cancels it over HTTP. Each outcome is read from the plan store, the card's record and
// tags.json, since these change at different moments. The plan comes first because the card needs
// its id, and tags.json is copied before the request so that a change can be seen. An apply that
// passes the local check uses the plan up even when it fails. The last test sends a foreign Origin
// to the changing routes and expects no effect.
const std::string kExpired = R"({"error":")" + std::string(halvane::plans::kPlanExpired) + "\"}";

// Compares raw bytes, so even a rewrite with the same meaning but other formatting would show.
std::string tags_file(const AgentApi& api) {
  return halvane_test::ProjectDir::bytes(api.state->data_dir / "project" / "tags.json");
}

// Asks the plan store and not the card, because the two can differ: after a failed apply the plan
// is gone while the card still reads pending.
bool plan_held(const AgentApi& api, const std::string& id) {
  return api.state->plans->snapshot().contains(id);
}

struct Card {
  std::string status;
  std::string text;
};

// Reads the session store directly, since fetching the session over HTTP can itself turn a pending
// card expired. Any count other than one card yields a status that matches no expectation, and the
// empty list is not indexed.
Card card(AgentApi& api, const std::string& session) {
  const auto cards = stored_cards(api, session);
  if (cards.size() != 1) return {"<no card>", ""};
  return {cards[0].status, cards[0].result_text};
}

TEST(AgentPlanCards, ApplyCarriesThePlanOutOnce) {
  AgentApi api;
  project_with_tags(api, {"T1"});
  const std::string plan = rename_plan(api, "T1", "T2");
  const std::string session = session_with_cards(api, {card_of(plan)});
  const std::string before = tags_file(api);

  const auto r = api.send("POST", "/api/agent/plans/" + plan + "/apply");
  ASSERT_EQ(r.status, 200u) << r.body;
  // Ends just inside the opening quote of the summary, so the summary is the text between the end
  // of this head and the start of the details field.
  const std::string head = R"({"ok":true,"plan_id":")" + plan + R"(","action":"rename_tag","summary":")";
  EXPECT_TRUE(r.body.starts_with(head)) << r.body;
  const auto at_details = r.body.find(R"(","details":)");
  // Without this stop, a missing details field would make the cut below run to the end of the
  // body.
  ASSERT_NE(at_details, std::string::npos);
  const std::string summary = r.body.substr(head.size(), at_details - head.size());
  EXPECT_FALSE(summary.empty());
  EXPECT_EQ(card(api, session).status, "applied");
  // The card keeps the very summary that the reply carried.
  EXPECT_EQ(card(api, session).text, summary);
  EXPECT_NE(tags_file(api), before);
  EXPECT_NE(tags_file(api).find("\"T2\""), std::string::npos);

  // The plan is used up: a second apply turns the applied card expired.
  const auto again = api.send("POST", "/api/agent/plans/" + plan + "/apply");
  EXPECT_EQ(again.status, 410u);
  EXPECT_EQ(again.body, kExpired);
  EXPECT_EQ(card(api, session).status, "expired");
  EXPECT_EQ(card(api, session).text, halvane::plans::kPlanExpired);
  // Reading the session leaves an already expired card alone: its text stays kPlanExpired and does
  // not become the kCardPlanGone that a read gives to a pending card without a plan.
  ASSERT_EQ(api.send("GET", "/api/agent/sessions/" + session).status, 200u);
  EXPECT_EQ(card(api, session).status, "expired");
  EXPECT_EQ(card(api, session).text, halvane::plans::kPlanExpired);
}

TEST(AgentPlanCards, CancelRemovesThePlanAndALaterApplyExpiresTheCard) {
  AgentApi api;
  project_with_tags(api, {"T1"});
  const std::string plan = rename_plan(api, "T1", "T2");
  const std::string session = session_with_cards(api, {card_of(plan)});
  const std::string before = tags_file(api);

  const auto c = api.send("POST", "/api/agent/plans/" + plan + "/cancel");
  EXPECT_EQ(c.status, 200u);
  EXPECT_EQ(c.body, R"({"ok":true,"plan_id":")" + plan + R"(","status":"cancelled"})");
  EXPECT_FALSE(plan_held(api, plan));
  // A held plan also lies on disk under its id, and cancelling has to remove both.
  EXPECT_FALSE(std::filesystem::exists(api.state->plans->dir() / (plan + ".json")));
  EXPECT_EQ(card(api, session).status, "cancelled");
  EXPECT_EQ(card(api, session).text, "已取消执行");

  // The late apply finds no plan and overwrites the cancelled mark and its text with the expired
  // ones; the project stays untouched.
  const auto a = api.send("POST", "/api/agent/plans/" + plan + "/apply");
  EXPECT_EQ(a.status, 410u);
  EXPECT_EQ(card(api, session).status, "expired");
  EXPECT_EQ(card(api, session).text, halvane::plans::kPlanExpired);
  EXPECT_EQ(tags_file(api), before);
}

// Uses two sessions: one card has a live plan, the other names plan-lost, which no preview ever
// stored. Acting on one id must leave the other's card and plan alone.
TEST(AgentPlanCards, UnknownIds) {
  AgentApi api;
  project_with_tags(api, {"T1"});
  const std::string plan = rename_plan(api, "T1", "T2");
  const std::string session = session_with_cards(api, {card_of(plan)});
  const std::string lost = session_with_cards(api, {card_of("plan-lost")});
  const std::string before = tags_file(api);

  const auto c = api.send("POST", "/api/agent/plans/plan-never/cancel");
  // Cancelling an id that nobody holds gives the same reply as a real cancel and marks no card.
  EXPECT_EQ(c.status, 200u);
  EXPECT_EQ(c.body, R"({"ok":true,"plan_id":"plan-never","status":"cancelled"})");
  EXPECT_EQ(card(api, session).status, "pending");
  EXPECT_EQ(card(api, lost).status, "pending");
  EXPECT_TRUE(plan_held(api, plan));

  // From the LAN nothing is touched; from here the pending card turns expired.
  const auto far = api.send("POST", "/api/agent/plans/plan-lost/apply",
                            {{"Host", "192.168.1.20:8620"}});
  EXPECT_EQ(far.status, 403u);
  EXPECT_EQ(card(api, lost).status, "pending");
  const auto a = api.send("POST", "/api/agent/plans/plan-lost/apply");
  EXPECT_EQ(a.status, 410u);
  EXPECT_EQ(a.body, kExpired);
  EXPECT_EQ(card(api, lost).status, "expired");
  EXPECT_EQ(card(api, lost).text, halvane::plans::kPlanExpired);
  // Cards are matched by plan id, so expiring plan-lost leaves this one pending and its plan still
  // held.
  EXPECT_EQ(card(api, session).status, "pending");
  EXPECT_TRUE(plan_held(api, plan));
  EXPECT_EQ(tags_file(api), before);
}

// Whatever kind the failure has (here not_found), a failed apply refuses the
// confirmation with 400; only an expired plan answers 410.
TEST(AgentPlanCards, AFailedSecondCheckIsRefusedAndLeavesTheCard) {
  AgentApi api;
  project_with_tags(api, {"T1"});
  const std::string plan = rename_plan(api, "T1", "T2");
  const std::string session = session_with_cards(api, {card_of(plan)});
  // Replaces the tag table, it does not add to it: T1 is gone while the plan that renames it is
  // still held, and the apply has to find that out by checking again.
  project_with_tags(api, {"T3"});  // the tag went after the preview

  const auto a = api.send("POST", "/api/agent/plans/" + plan + "/apply");
  EXPECT_EQ(a.status, 400u) << "the renamed tag is gone";
  EXPECT_EQ(a.body, R"({"error":"变量「T1」已不存在"})");
  // The failed apply leaves the card's mark alone; it is the later read of the session that finds
  // the plan missing and changes it.
  EXPECT_EQ(card(api, session).status, "pending");
  // The plan was consumed: the next read shows the card expired.
  ASSERT_EQ(api.send("GET", "/api/agent/sessions/" + session).status, 200u);
  EXPECT_EQ(card(api, session).status, "expired");
  EXPECT_EQ(card(api, session).text, halvane::agent_api::kCardPlanGone);
}

// Two requests race for one plan. Taking it from the store must succeed for one of them, and the
// loser gets the answer for an expired plan.
TEST(AgentPlanCards, TwoAppliesAtOnceRunOnce) {
  AgentApi api;
  project_with_tags(api, {"T1"});
  const std::string plan = rename_plan(api, "T1", "T2");
  const std::string session = session_with_cards(api, {card_of(plan)});
  // Each call builds its own client, so that the two requests can overlap in the server.
  auto apply = [&] {
    halvane_test::TestClient own(api.server.port());
    return own.request("POST", "/api/agent/plans/" + plan + "/apply").status;
  };
  auto one = std::async(std::launch::async, apply);
  auto two = std::async(std::launch::async, apply);
  // Both results are awaited before the card is read. Sorting them in a multiset makes it
  // irrelevant who won, while two successes would still show as a pair of 200s.
  const std::multiset<unsigned> statuses = {one.get(), two.get()};
  EXPECT_EQ(statuses, (std::multiset<unsigned>{200u, 410u}));
  // Nothing orders the two marks: the card shows either outcome.
  const std::string status = card(api, session).status;
  EXPECT_TRUE(status == "applied" || status == "expired") << status;
}

TEST(AgentPlanCards, ARefusedApplyKeepsThePlan) {
  AgentApi api;
  project_with_tags(api, {"T1"});
  const std::string plan = rename_plan(api, "T1", "T2");
  const std::string session = session_with_cards(api, {card_of(plan)});
  // The Host is checked before the plan is taken. In the other order this refusal would use the
  // plan up, and the apply from here below would answer 410.
  const auto far = api.send("POST", "/api/agent/plans/" + plan + "/apply",
                            {{"Host", "192.168.1.20:8620"}});
  EXPECT_EQ(far.status, 403u);
  EXPECT_TRUE(plan_held(api, plan));
  EXPECT_EQ(card(api, session).status, "pending");
  EXPECT_EQ(api.send("POST", "/api/agent/plans/" + plan + "/apply").status, 200u);
  EXPECT_EQ(card(api, session).status, "applied");
}

TEST(AgentCrossSite, AForeignOriginChangesNothing) {
  AgentApi api;
  project_with_tags(api, {"T1"});
  const std::string plan = rename_plan(api, "T1", "T2");
  const std::string session = session_with_cards(api, {card_of(plan)});
  // Settings are stored so that the PUT, DELETE and probe rows have something they could change.
  quarn_agent::model::AgentModelConfig c;
  c.model.base_url = "http://127.0.0.1:9/v1";
  c.model.model_id = "m1";
  ASSERT_TRUE(quarn_agent::store::save_model_config(api.state->data_dir, c));
  // Gives the stop route a live run; without one there would be no flag whose state could show
  // that the request got through.
  auto run = api.state->agent->runs->try_start(session);
  ASSERT_TRUE(run);
  const auto settings = api.settings_file();
  const auto tags = tags_file(api);

  // The requests still come from loopback, like those that succeed in the tests above. What
  // differs is the Origin, which a browser adds when a page of another site sends the request.
  const AgentHeaders evil = {{"Origin", "http://evil.example"},
                             {"Content-Type", "application/json"}};
  const std::string model = R"({"base_url":"http://127.0.0.1:10/v1","model_id":"m2"})";
  struct Row {
    const char* method;
    std::string target;
    std::string body;
  };
  // The targets carry the real plan and session ids, so a row that slipped past the guard would
  // have an effect the checks below can see.
  const Row rows[] = {
      {"PUT", "/api/agent/model", model},
      {"DELETE", "/api/agent/model", ""},
      {"POST", "/api/agent/model/probe", model},
      {"POST", "/api/agent/plans/" + plan + "/apply", ""},
      {"POST", "/api/agent/plans/" + plan + "/cancel", ""},
      {"POST", "/api/agent/sessions/" + session + "/stop", ""},
      {"POST", "/api/agent/sessions", R"({"title":"x"})"},
      {"DELETE", "/api/agent/sessions/" + session, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target + " " + row.method);
    const auto r = api.send(row.method, row.target, evil, row.body);
    EXPECT_EQ(r.status, 403u) << r.body;
  }
  EXPECT_EQ(api.settings_file(), settings);
  EXPECT_EQ(tags_file(api), tags);
  EXPECT_TRUE(plan_held(api, plan));
  EXPECT_EQ(card(api, session).status, "pending");
  EXPECT_FALSE(run->stop->load());
  auto listed = api.sessions().list_sessions();
  ASSERT_TRUE(listed);
  // Two sessions would mean the POST had created one, none that the DELETE had removed it.
  EXPECT_EQ(listed->size(), 1u);
}

}  // namespace
