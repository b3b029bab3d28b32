#pragma once
// Plans made the way an assistant makes them (a preview over the project),
// and chat messages carrying their cards.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/store/chat_records.hpp"
#include "agent/store/session_store.hpp"
#include "server/agent_api/agent_api_fixture.hpp"
#include "server/plans/plan_request.hpp"
#include "server/plans/preview_plan.hpp"
#include "support/project_dir.hpp"

namespace halvane_test {

// A project whose tag table holds these tags.
inline void project_with_tags(const AgentApi& api, const std::vector<std::string>& names) {
  std::vector<quarn_core::tag_table::TagDef> tags;
  for (const auto& n : names) tags.push_back(tag_named(n));
  ProjectDir(api.state->data_dir).tags(tags);
}

// The id of a stored rename plan.
inline std::string rename_plan(const AgentApi& api, const std::string& from, const std::string& to) {
  auto request = halvane::plans::read_plan_request_text(
      R"({"action":"rename_tag","from":")" + from + R"(","to":")" + to + R"("})");
  if (!request) throw std::runtime_error("bad plan request");
  auto result = run_awaitable(halvane::plans::preview_plan(*request, *api.state));
  if (!result || !result->plan_id) throw std::runtime_error("the preview stored no plan");
  return *result->plan_id;
}

inline quarn_agent::store::PlanCardRecord card_of(std::string plan_id, bool blocked = false,
                                                  std::string status = "pending") {
  quarn_agent::store::PlanCardRecord c;
  c.plan_id = std::move(plan_id);
  c.action = "rename_tag";
  c.summary = "改名";
  c.blocked = blocked;
  c.status = std::move(status);
  return c;
}

// A session holding one assistant message with these cards; its id.
inline std::string session_with_cards(AgentApi& api,
                                      const std::vector<quarn_agent::store::PlanCardRecord>& cards) {
  auto s = api.sessions().create_session("计划");
  if (!s) throw std::runtime_error("create failed");
  auto m = api.sessions().append_message(s->id, "assistant", "方案如下", {}, cards, {});
  if (!m) throw std::runtime_error("append failed");
  return s->id;
}

// The stored cards of the session, in order.
inline std::vector<quarn_agent::store::PlanCardRecord> stored_cards(AgentApi& api,
                                                                    const std::string& id) {
  std::vector<quarn_agent::store::PlanCardRecord> out;
  auto s = api.sessions().get_session(id);
  if (!s || !*s) return out;
  for (const auto& m : (*s)->messages)
    for (const auto& c : m.plan_cards) out.push_back(c);
  return out;
}

}  // namespace halvane_test
