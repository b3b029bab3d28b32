// Plan and widget cards from tool results: which tools and results give a
// card, and how each field is read.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "agent/harness/cards.hpp"

namespace {

namespace h = quarn_agent::harness;
using quarn_agent::store::PlanCardRecord;
using quarn_agent::store::WidgetCardRecord;

// Gives the record that a card row's set function then edits: plan p1, the default summary, status
// pending, and the record's own defaults for the rest. A row therefore states only what its result
// should change. The loop passes an empty action, so a row that expects a card has to set the
// action itself.
PlanCardRecord base(std::string action) {
  PlanCardRecord c;
  c.plan_id = "p1";
  c.action = std::move(action);
  // Read from the header's constant, so rows without a summary still hold if the default wording
  // changes.
  c.summary = std::string(h::kDefaultPlanSummary);
  c.status = "pending";
  return c;
}

// A row pairs a tool name and its raw result text with an edit to the base record. Tool names
// match exactly: the row with a leading space gives no card. quarn_plugin_toggle gives a card only
// for the result that has a plan_id.
TEST(PlanCard, FromToolResults) {
  std::string thirteen = R"({"plan_id":"p1","action":"a","affected":[)";
  // Only the first number goes without a leading comma, so the text stays valid JSON. The list
  // runs from "0" to "12", thirteen entries.
  for (int i = 0; i < 13; ++i) thirteen += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  thirteen += "]}";
  const struct Row {
    std::string tool;
    std::string text;
    std::function<void(PlanCardRecord&)> set;  // empty: no card
  } rows[] = {
      {"quarn_plan_change", R"({"plan_id":"  p1 \n","action":"rename_tag"})",
       [](PlanCardRecord& c) { c.action = "rename_tag"; }},
      {"quarn_plan_change", R"({"plan_id":null,"action":"a"})", {}},
      {"quarn_plan_change", R"({"plan_id":7,"action":"a"})", {}},
      {"quarn_plan_change", R"({"plan_id":"   ","action":"a"})", {}},
      {"quarn_plan_change", R"([{"plan_id":"p1"}])", {}},
      {"quarn_plan_change", "plan p1", {}},
      {"quarn_save_screen", R"({"plan_id":"p1"})",
       [](PlanCardRecord& c) { c.action = "quarn_save_screen"; }},
      {"quarn_plan_change", R"({"plan_id":"p1","action":7})",
       [](PlanCardRecord& c) { c.action = "quarn_plan_change"; }},
      {"quarn_plan_change", R"({"plan_id":"p1","action":"","summary":5,"message":"m"})",
       [](PlanCardRecord& c) { c.action = ""; }},
      {"quarn_plan_change", R"({"plan_id":"p1","action":"a","summary":""})",
       [](PlanCardRecord& c) {
         c.action = "a";
         // A summary that is present but empty is kept. The row before has summary 5 and keeps the
         // default, so a summary of the wrong type does not make message the source either.
         c.summary = "";
       }},
      {"quarn_plan_change", R"({"plan_id":"p1","action":"a","message":"改名 T1"})",
       [](PlanCardRecord& c) {
         c.action = "a";
         // With no summary member at all, message supplies the text.
         c.summary = "改名 T1";
       }},
      {"quarn_plan_change", thirteen,
       [](PlanCardRecord& c) {
         c.action = "a";
         // The list stops at twelve entries: thirteen go in, and "12" is dropped.
         c.items = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};
       }},
      {"quarn_plan_change", R"({"plan_id":"p1","action":"a","affected":{},"items":["x"]})",
       [](PlanCardRecord& c) { c.action = "a"; }},
      {"quarn_plan_change", R"({"plan_id":"p1","action":"a","changes":["c"]})",
       [](PlanCardRecord& c) {
         c.action = "a";
         // Used here because neither affected nor items is present. Presence decides, not type: in
         // the row before, affected is an object, so the list stays empty and items is not tried.
         c.items = {"c"};
       }},
      {"quarn_plan_change",
       R"({"plan_id":"p1","action":"a","items":["s",{"summary":"sum","target":"t"},{"target":"t"},{"kind":"x","n":[1]},7,{"summary":1,"target":"t2"}]})",
       [](PlanCardRecord& c) {
         c.action = "a";
         // One entry per element. A string is taken as it is; an object gives its summary if that
         // is a string, else its target, else its own compact JSON. The number 7 becomes "7", and
         // the last object falls through to "t2" because its summary is a number.
         c.items = {"s", "sum", "t", R"({"kind":"x","n":[1]})", "7", "t2"};
       }},
      {"quarn_plan_change", R"({"plan_id":"p1","action":"a","warnings":["w1",2,"w2",null]})",
       [](PlanCardRecord& c) {
         c.action = "a";
         // Warnings keep strings only: 2 and null are dropped, whereas a number among the items is
         // turned into text.
         c.warnings = {"w1", "w2"};
       }},
      {"quarn_plan_change", R"({"plan_id":"p1","action":"a","warnings":"w"})",
       [](PlanCardRecord& c) { c.action = "a"; }},
      {"quarn_plan_change",
       R"({"plan_id":"p1","action":"a","blocked":true,"blocked_reason":" r "})",
       [](PlanCardRecord& c) {
         c.action = "a";
         c.blocked = true;
         // The spaces stay, unlike those around plan_id and screen_id, which are trimmed.
         c.blocked_reason = " r ";
       }},
      {"quarn_plan_change", R"({"plan_id":"p1","action":"a","blocked":"true"})",
       [](PlanCardRecord& c) { c.action = "a"; }},
      {"quarn_plan_change", R"({"plan_id":"p1","action":"a","blocked_reason":"","reason":"r"})",
       [](PlanCardRecord& c) { c.action = "a"; }},
      {"quarn_plan_change", R"({"plan_id":"p1","action":"a","reason":"r"})",
       [](PlanCardRecord& c) {
         c.action = "a";
         // reason stands in only when blocked_reason is absent; the row before has an empty one,
         // and reason is ignored. A reason alone does not set blocked.
         c.blocked_reason = "r";
       }},
      {"quarn_plan_change",
       R"({"plan_id":"p1","action":"delete_screen","impact":{"screen_id":"s1"},"screen_id":"s1"})",
       [](PlanCardRecord& c) { c.action = "delete_screen"; }},
      {"quarn_plan_change",
       R"({"plan_id":"p1","action":"save_screen","impact":{},"screen_id":" s2 "})",
       [](PlanCardRecord& c) {
         c.action = "save_screen";
         // An impact without a screen_id lets the outer screen_id through, trimmed. If impact has
         // the member, even as null, the outer one is not used, as the next row shows. A
         // delete_screen plan gets no target although both places name s1.
         c.target_screen_id = "s2";
       }},
      {"quarn_plan_change",
       R"({"plan_id":"p1","action":"save_screen","impact":{"screen_id":null},"screen_id":"s2"})",
       [](PlanCardRecord& c) { c.action = "save_screen"; }},
      {"quarn_patch_screen",
       R"({"plan_id":"p1","action":"patch_screen","impact":{"screen_id":"s3"}})",
       [](PlanCardRecord& c) {
         c.action = "patch_screen";
         c.target_screen_id = "s3";
       }},
      {"quarn_plan_change", R"({"plan_id":"p1","action":"a","screen_id":"  "})",
       [](PlanCardRecord& c) { c.action = "a"; }},
      {"quarn_auto_bind", R"({"plan_id":"p1","action":"auto_bind"})", {}},
      {"quarn_apply_plan", R"({"plan_id":"p1","action":"a"})", {}},
      {" quarn_plan_change", R"({"plan_id":"p1","action":"a"})", {}},
      // Rollback and uninstall plans are proposed by the plugin switch tool.
      {"quarn_plugin_toggle", R"({"plan_id":"p1","action":"rollback_plugin","executable":true})",
       [](PlanCardRecord& c) { c.action = "rollback_plugin"; }},
      {"quarn_plugin_toggle", R"({"ok":true,"id":"x","enabled":false,"state":"stopped"})", {}},
      {"quarn_plugin_install", R"({"plan_id":"p1","action":"install_plugin"})",
       [](PlanCardRecord& c) { c.action = "install_plugin"; }},
      {"quarn_plugin_rollback", R"({"plan_id":"p1","action":"rollback_plugin"})", {}},
  };
  for (const Row& r : rows) {
    const auto got = h::extract_plan_card(r.tool, r.text);
    // A row written with {} holds an empty std::function, which tests false.
    if (!r.set) {
      EXPECT_FALSE(got.has_value()) << r.tool << " " << r.text;
      continue;
    }
    PlanCardRecord want = base("");
    r.set(want);
    // Must be an ASSERT, since the next line dereferences the optional. A failure here ends the
    // whole test, so later rows are not run.
    ASSERT_TRUE(got.has_value()) << r.tool << " " << r.text;
    // Compares whole records, so a field that should have kept its base value shows up too.
    EXPECT_EQ(*got, want) << r.tool << " " << r.text;
  }
}

// The id must be a string that is not blank after trimming, or there is no card. The title is more
// lenient: a blank one or a number is replaced by a fixed text, and the card stays.
TEST(WidgetCard, FromToolResults) {
  const struct Row {
    std::string tool;
    // With false there is no card, even though that row's id and title are both usable.
    bool ok;
    std::string text;
    std::optional<WidgetCardRecord> expected;
  } rows[] = {
      {"show_widget", true, R"({"widget_id":" w1 ","title":" 对比 "})",
       WidgetCardRecord{"w1", "对比"}},
      {"show_widget", true, R"({"widget_id":"w1","title":"  "})",
       WidgetCardRecord{"w1", "助手画图"}},
      {"show_widget", true, R"({"widget_id":"w1","title":3})", WidgetCardRecord{"w1", "助手画图"}},
      {"show_widget", false, R"({"widget_id":"w1","title":"t"})", std::nullopt},
      {"show_widget", true, R"({"widget_id":" ","title":"t"})", std::nullopt},
      {"show_widget", true, R"({"widget_id":1})", std::nullopt},
      {"show_widget", true, R"(["w1"])", std::nullopt},
      {"show_widget", true, "w1", std::nullopt},
      {"widget_guidelines", true, R"({"widget_id":"w1"})", std::nullopt},
  };
  // Comparing optionals covers both outcomes, so no separate branch for missing cards is needed
  // here.
  for (const Row& r : rows)
    EXPECT_EQ(h::extract_widget_card(r.tool, r.ok, r.text), r.expected) << r.tool << " " << r.text;
}

}  // namespace
