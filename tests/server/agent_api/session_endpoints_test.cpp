// The session routes over HTTP on loopback: creating with and without a body,
// the list's limit, an opened session's exact text, the plan cards a read
// brings up to date, and running, stopping and deleting against the run
// registry.

#include "server/agent_api/session_endpoints.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "agent/harness/run_registry.hpp"
#include "core/json/reader.hpp"
#include "server/agent_api/agent_api_fixture.hpp"
#include "server/agent_api/plan_fixture.hpp"
#include "support/text_cases.hpp"

namespace {

namespace core_json = quarn_core::json;
using halvane_test::AgentApi;
using halvane_test::AgentHeaders;
using halvane_test::kAgentJson;

using halvane_test::parsed;

// Goes through the list route rather than the store, so the count is capped by the route's limit:
// after 31 creations it gives 30. It expects a successful reply, because the "sessions" lookup is
// used without a check.
std::size_t listed(AgentApi& api) {
  const auto r = api.send("GET", "/api/agent/sessions");
  return parsed(r.body).as_object().find("sessions")->as_array().size();
}

TEST(AgentSessions, CreateTakesAnOptionalTitle) {
  struct Row {
    const char* name;
    AgentHeaders headers;
    std::string body;
    unsigned status;
    // The title as stored, with blanks folded or the default filled in, not the title as sent.
    std::optional<std::string> title;  // none: nothing is created
  };
  // The rows separate the refusals. A body under another content type gets 415 even when empty,
  // unparsable JSON gets 400, and JSON that parses but holds a title of the wrong type gets 422.
  // Without a Content-Type the body is not parsed at all, so "ignored" still creates a session.
  const Row rows[] = {
      {"no Content-Type, whatever is sent", {}, "ignored", 200, "新对话"},
      {"a null title", kAgentJson, R"({"title":null})", 200, "新对话"},
      {"no title key, other keys ignored", kAgentJson, R"({"name":"x"})", 200, "新对话"},
      {"blank runs fold into one", kAgentJson, R"({"title":"  a   b  "})", 200, "a b"},
      {"text/plain, even empty", {{"Content-Type", "text/plain"}}, "", 415, std::nullopt},
      {"a title that is a number", kAgentJson, R"({"title":5})", 422, std::nullopt},
      {"JSON type, empty body", kAgentJson, "", 400, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh fixture for each row keeps the counts below, 0 or 1, down to that row's own request.
    AgentApi api;
    const auto r = api.send("POST", "/api/agent/sessions", row.headers, row.body);
    ASSERT_EQ(r.status, row.status) << r.body;
    // A refused request must also leave the store untouched, so the row ends here with an empty
    // list.
    if (!row.title) {
      EXPECT_EQ(listed(api), 0u);
      continue;
    }
    // The id and timestamps are made on the server, so they are read back from the store to build
    // the exact body expected.
    auto all = api.sessions().list_sessions();
    ASSERT_TRUE(all && all->size() == 1);
    const auto& s = all->front();
    EXPECT_EQ(s.title, *row.title);
    // Declared order, compact.
    EXPECT_EQ(r.body, R"({"id":")" + s.id + R"(","title":")" + *row.title +
                          R"(","message_count":0,"created_at":")" + s.created_at +
                          R"(","updated_at":")" + s.updated_at + R"("})");
  }
}

TEST(AgentSessions, ListHoldsTheNewestThirtyInByteOrder) {
  AgentApi api;
  // One more than the limit, so exactly one session has to drop out of the list.
  for (int i = 0; i < 31; ++i) {
    // Moving the clock before each creation gives the sessions different times, so which of them
    // are newest does not hang on a tie.
    api.clock.advance(std::chrono::seconds(1));
    ASSERT_EQ(api.send("POST", "/api/agent/sessions").status, 200u);
  }
  const auto r = api.send("GET", "/api/agent/sessions");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(listed(api), 30u);
  auto all = api.sessions().list_sessions();
  ASSERT_TRUE(all);
  const auto& first = all->front();
  // Keys are in byte order here, so created_at comes before id, while the create reply puts id
  // first. The prefix ends in "},", which shows that the entry closes after updated_at and that
  // another one follows.
  EXPECT_TRUE(r.body.starts_with(R"({"sessions":[{"created_at":")" + first.created_at +
                                 R"(","id":")" + first.id + R"(","message_count":0,"title":"新对话",)"
                                 R"("updated_at":")" + first.updated_at + R"("},)"))
      << r.body;
}

TEST(AgentSessions, OpenedSessionIsSortedAndLeavesOutEmptyLists) {
  AgentApi api;
  auto s = api.sessions().create_session("t");
  ASSERT_TRUE(s);
  // The three empty lists are the ones the reply must leave out: the expected text gives this
  // message only content, created_at, id and role.
  ASSERT_TRUE(api.sessions().append_message(s->id, "user", "hi", {}, {}, {}));
  quarn_agent::store::ToolStepRecord step{.call_id = "c1", .name = "quarn_list_tags",
                                          .title = "列点", .ok = true, .summary = "3 个"};
  ASSERT_TRUE(api.sessions().append_message(s->id, "assistant", "好", {step}, {}, {}));
  // Message ids and times are assigned by the store, so the expected text takes them from a second
  // read.
  auto detail = api.sessions().get_session(s->id);
  ASSERT_TRUE(detail && *detail);
  const auto& m = (*detail)->messages;
  ASSERT_EQ(m.size(), 2u);

  const auto r = api.send("GET", "/api/agent/sessions/" + s->id);
  ASSERT_EQ(r.status, 200u);
  const std::string expected =
      R"({"running":false,"session":{"created_at":")" + (*detail)->created_at + R"(","id":")" +
      s->id + R"(","messages":[{"content":"hi","created_at":")" + m[0].created_at +
      R"(","id":)" + std::to_string(m[0].id) + R"(,"role":"user"},{"content":"好","created_at":")" +
      m[1].created_at + R"(","id":)" + std::to_string(m[1].id) +
      R"(,"role":"assistant","tool_steps":[{"call_id":"c1","name":"quarn_list_tags","ok":true,)"
      R"("summary":"3 个","title":"列点"}]}],"title":"t","updated_at":")" +
      (*detail)->updated_at + R"("}})";
  EXPECT_EQ(r.body, expected);
}

TEST(AgentSessions, UnknownIdsAnswerNotFoundAndRemoveNothing) {
  AgentApi api;
  // This session gives the deletes something they could wrongly remove; the count at the end must
  // still be 1.
  const auto kept = api.sessions().create_session("留着");
  ASSERT_TRUE(kept);
  const std::string long_id(300, 's');
  // Three kinds of unknown id: ".." in percent-encoded form, one of 300 letters, and a short
  // ordinary one. All must get the same answers.
  for (const std::string& id : {std::string("%2E%2E"), long_id, std::string("s-0")}) {
    // Cuts the 300-letter id down to 12 characters in failure output.
    SCOPED_TRACE(id.substr(0, 12));
    const auto got = api.send("GET", "/api/agent/sessions/" + id);
    EXPECT_EQ(got.status, 404u);
    EXPECT_EQ(got.body, R"({"error":"找不到该对话记录"})");
    // Deleting an unknown id is not an error: the reply is 200 with deleted false, where the read
    // of the same id gives 404.
    const auto del = api.send("DELETE", "/api/agent/sessions/" + id);
    EXPECT_EQ(del.status, 200u);
    EXPECT_EQ(del.body, R"({"deleted":false})");
  }
  EXPECT_EQ(listed(api), 1u);
}

TEST(AgentSessions, ReadBringsPendingCardsUpToDate) {
  const std::string kGone = std::string(halvane::agent_api::kCardPlanGone);
  struct Row {
    const char* name;
    bool blocked;
    std::string status;
    bool plan_kept;        // false: made, then purged after a day
    std::string expected;  // status after the read
    std::string text;      // result text after the read
  };
  // Only the first row changes on a read. Each of the others differs from it in one condition
  // (blocked, plan still held, no longer pending), and that alone must keep the card as it was.
  const Row rows[] = {
      {"pending, its plan purged after a day", false, "pending", false, "expired", kGone},
      {"pending and blocked, its plan purged", true, "pending", false, "pending", ""},
      {"pending, its plan still held", false, "pending", true, "pending", ""},
      {"applied, its plan gone", false, "applied", false, "applied", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentApi api;
    halvane_test::project_with_tags(api, {"T1"});
    // The plan and its card are made before the clock moves, so that the plan is what ages.
    const std::string plan = halvane_test::rename_plan(api, "T1", "T2");
    const std::string id =
        halvane_test::session_with_cards(api, {halvane_test::card_of(plan, row.blocked, row.status)});
    // One second past 24 hours, so the plan is beyond its day when the read happens.
    if (!row.plan_kept) api.clock.advance(std::chrono::hours(24) + std::chrono::seconds(1));

    const auto r = api.send("GET", "/api/agent/sessions/" + id);
    ASSERT_EQ(r.status, 200u);
    const core_json::Value body = parsed(r.body);
    const auto& card = body.as_object().find("session")->as_object().find("messages")
                           ->as_array()[0].as_object().find("plan_cards")->as_array()[0];
    EXPECT_EQ(card.as_object().find("status")->as_string(), row.expected);
    EXPECT_EQ(card.as_object().find("result_text")->as_string(), row.text);
    // The store is checked as well as the reply, because the read must write the new status and
    // text back, not just show them.
    const auto stored = halvane_test::stored_cards(api, id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].status, row.expected);
    EXPECT_EQ(stored[0].result_text, row.text);
  }
}

TEST(AgentSessions, RunningStopAndDeleteFollowTheRegistry) {
  AgentApi api;
  auto s = api.sessions().create_session("跑");
  ASSERT_TRUE(s);
  const std::string path = "/api/agent/sessions/" + s->id;
  // With no run registered, stop still answers normally and reports false.
  EXPECT_EQ(api.send("POST", path + "/stop").body, R"({"stopped":false})");
  {
    // The block bounds the life of the run handle. While it is held the session reads as running;
    // once it is released the same read gives false again.
    auto run = api.state->agent->runs->try_start(s->id);
    ASSERT_TRUE(run);
    EXPECT_TRUE(api.send("GET", path).body.starts_with(R"({"running":true,)"));
    EXPECT_EQ(api.send("POST", path + "/stop").body, R"({"stopped":true})");
    // Stopping only raises the flag that the run shares with the registry; the handle itself stays
    // held until the block ends.
    EXPECT_TRUE(run->stop->load());
  }
  EXPECT_TRUE(api.send("GET", path).body.starts_with(R"({"running":false,)"));

  // A second start succeeds because the first handle was released. This one is held across the
  // delete, to show that a running session can be deleted.
  auto run = api.state->agent->runs->try_start(s->id);
  ASSERT_TRUE(run);
  const auto del = api.send("DELETE", path);
  EXPECT_EQ(del.status, 200u);
  EXPECT_EQ(del.body, R"({"deleted":true})");
  // Deleting raises the stop flag too, so the run is told to end although no stop request was
  // sent.
  EXPECT_TRUE(run->stop->load());
  EXPECT_EQ(listed(api), 0u);
  EXPECT_EQ(api.send("GET", path).status, 404u);
}

}  // namespace
