// The chat turn's tool host over a real state: the catalogue as specs, the
// drawing tools kept from the dispatcher, the result as the turn reads it,
// and the local right handed to the real dispatcher.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/harness/cards.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/agent_api/server_tool_host.hpp"
#include "server/app_state.hpp"
#include "server/plans/plan_store.hpp"
#include "support/app/make_app_state.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"
#include "support/text_cases.hpp"

namespace {

namespace core_json = quarn_core::json;
using halvane::agent_api::ServerToolHost;
using quarn_agent::harness::ToolCallResult;
using quarn_agent::harness::ToolSpec;
using quarn_plugins::host::InstalledPlugin;

using halvane_test::parsed;

// Checks two mappings by table, from tool descriptors to specs and from raw results to what the
// turn reads, and then runs ServerToolHost over a real state in a temporary folder. The fixture
// builds a new host for every call with the local right that the case asks for, while the state
// lives for the whole test, so the plan count shows what the calls left behind. Specs are
// flattened into one string joined by bars so that a mismatch prints readably.
std::string spec_text(const ToolSpec& s) {
  return s.name + "|" + s.title + "|" + s.description + "|" + core_json::to_compact(s.input_schema);
}

// Descriptors without a text name are dropped: the first has none, the second has a number and the
// third is no object. The rest keep their order.
TEST(ToolHostSpecs, DescriptorMapping) {
  const std::vector<core_json::Value> descriptors = {
      parsed(R"({"title":"T","description":"D"})"),
      parsed(R"({"name":5,"title":"T"})"),
      parsed(R"("quarn_x")"),
      parsed(
          R"({"name":"a","description":"D","inputSchema":{"type":"object"},"annotations":{"x":1}})"),
      parsed(R"({"name":"b","title":7,"inputSchema":{"type":"object"}})"),
      parsed(R"({"name":"c","title":"C","description":null})"),
      parsed(R"({"name":"d","title":"D","description":"x","inputSchema":[1,"y"]})"),
  };
  std::vector<std::string> got;
  for (const ToolSpec& s : halvane::agent_api::mcp_tool_catalog(descriptors))
    got.push_back(spec_text(s));
  // A title that is absent or not text falls back to the name, as for a and b, and a missing or
  // null description becomes empty. A missing schema becomes that of an object without properties,
  // but one that is present passes through unchanged, even the array of d.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(a|a|D|{"type":"object"})",
                     R"(b|b||{"type":"object"})",
                     R"(c|C||{"properties":{},"type":"object"})",
                     R"(d|D|x|[1,"y"])",
                 }));
}

// A call counts as failed when isError is the boolean true; the text "true" and the number 1 do
// not count. The text is that of the first content entry if it is a text entry; otherwise the
// whole result is passed on as compact JSON with its keys sorted, so an image in front hides no
// later text.
TEST(ToolHostSpecs, ResultMapping) {
  const struct Row {
    std::string result;
    ToolCallResult expected;
  } rows[] = {
      {R"({"content":[{"type":"text","text":"好"}],"isError":false})", {true, "好"}},
      {R"({"content":[{"type":"text","text":"坏"}],"isError":true})", {false, "坏"}},
      {R"({"content":[{"type":"text","text":"x"}],"isError":"true"})", {true, "x"}},
      {R"({"content":[{"type":"text","text":"x"}],"isError":1})", {true, "x"}},
      {R"({"content":[{"type":"text","text":"one"},{"type":"text","text":"two"}]})", {true, "one"}},
      {R"({"content":[{"type":"image","data":"AA=="},{"type":"text","text":"t"}]})",
       {true, R"({"content":[{"data":"AA==","type":"image"},{"text":"t","type":"text"}]})"}},
      {R"({"content":[],"isError":true})", {false, R"({"content":[],"isError":true})"}},
      {R"({"content":[{"text":5}]})", {true, R"({"content":[{"text":5}]})"}},
      {R"({"content":{"text":"t"}})", {true, R"({"content":{"text":"t"}})"}},
      {R"([1])", {true, "[1]"}},
  };
  for (const Row& r : rows)
    EXPECT_EQ(halvane::agent_api::tool_call_result(parsed(r.result)), r.expected) << r.result;
}

// Everything here shares one data folder, and gtest builds a new fixture for each test, so
// installed plugins and held plans do not carry over.
class ToolHost : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the project files are written once the state
  // already exists. T1 is the tag that the rename plan in the last test needs.
  ToolHost() {
    project_.tags({halvane_test::tag_named("T1")});
    project_.history({});
  }

  // The awaitable is run to its end before returning, so the local host outlives the call that
  // uses it.
  ToolCallResult call(bool local, std::string name, std::string_view arguments) {
    const ServerToolHost host(*state_, local);
    core_json::Value args = parsed(arguments);
    return halvane_test::run_awaitable(host.call_tool(std::move(name), std::move(args)));
  }
  [[nodiscard]] std::size_t held_plans() const { return state_->plans->size(); }

  // The order of these members matters: the project and the state are both built from this folder,
  // so it has to be declared before them, and it is destroyed after them.
  halvane_test::TempDir dir_;
  halvane_test::ProjectDir project_{dir_.data_dir()};
  std::shared_ptr<halvane::AppState> state_ = halvane_test::make_app_state(dir_);
};

TEST_F(ToolHost, OffersTheCatalogueThenTheDrawingTools) {
  InstalledPlugin demo{"demo", "D", std::nullopt, InstalledPlugin::Manifest{}};
  // Only the tool that declares itself read-only is lent by default.
  demo.shown_tools = {parsed(R"({"name":"read_x","title":"读X","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}})"),
                      parsed(R"({"name":"write_y"})")};
  state_->plugins->records().install(demo);

  const std::vector<ToolSpec> specs = ServerToolHost(*state_, true).tool_specs();
  // 27 catalogue tools, one lent by the plugin and two for drawing. When the catalogue grows, this
  // number and the start of the loop below change together.
  ASSERT_EQ(specs.size(), 27u + 1u + 2u);
  std::vector<std::string> tail;
  for (std::size_t i = 27; i < specs.size(); ++i)
    tail.push_back(specs[i].name + "|" + specs[i].title);
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "plugin__demo__read_x|读X",
                      "widget_guidelines|读取画图规范", "show_widget|在对话中画图"}));
  int apply = 0;
  // Each comparison adds 0 or 1, so the sum is the number of tools with this name; it must be
  // offered once, not twice.
  for (const ToolSpec& s : specs) apply += s.name == "quarn_apply_plan";
  EXPECT_EQ(apply, 1);
  EXPECT_EQ(specs.front().name, "quarn_reference");
}

TEST_F(ToolHost, CallsReachTheirTools) {
  InstalledPlugin demo{"demo", "D", std::nullopt, InstalledPlugin::Manifest{}};
  // Without the read-only annotation used in the test above, this tool is installed but not lent.
  demo.shown_tools = {parsed(R"({"name":"read_x"})")};
  state_->plugins->records().install(demo);
  // The line breaks and two-space indents inside the raw strings belong to the expected text;
  // reindenting them breaks the match.
  const struct Row {
    std::string name;
    std::string arguments;
    ToolCallResult expected;
  } rows[] = {
      // The drawing tools answer for themselves, never through the dispatcher.
      {"show_widget", R"({"title":"t","widget_code":"<svg/>"})",
       {false, "SVG 根节点要写 viewBox=\"0 0 680 H\"（宽 680 固定，H 按内容算）"}},
      {"widget_guidelines", R"({"modules":["map"]})",
       {false, "没有「map」这个模块，可选：diagram、art、mockup、chart、interactive"}},
      // A tool not lent is no tool of the catalogue: refused as on /mcp, before
      // the plugin dispatcher.
      {"plugin__demo__read_x", "{}", {false, R"({
  "error": "未知的 MCP 工具：plugin__demo__read_x"
})"}},
      {"no_such_tool", "{}", {false, R"({
  "error": "未知的 MCP 工具：no_such_tool"
})"}},
  };
  for (const Row& r : rows) EXPECT_EQ(call(false, r.name, r.arguments), r.expected) << r.name;
  // None of the refused calls may leave a plan behind.
  EXPECT_EQ(held_plans(), 0u);
}

TEST(ToolHostDrawing, PagesGoIntoTheDataFolderOnTheStateClock) {
  halvane_test::TempDir dir;
  // Milliseconds since the epoch. The widget's id is this number, a hyphen and the title, so a
  // fixed clock makes the id and the file name predictable.
  halvane_test::ManualClock clock{1'767'225'600'042};
  auto state = halvane_test::make_app_state(dir, {.clock = &clock});
  // Built without the local right: drawing works for any caller.
  const ServerToolHost host(*state, false);
  const ToolCallResult shown = halvane_test::run_awaitable(host.call_tool(
      "show_widget", parsed(R"({"title":"产线","widget_code":"<div>x</div>"})")));
  ASSERT_TRUE(shown.ok) << shown.text;
  EXPECT_NE(shown.text.find(R"("widget_id":"1767225600042-产线")"), std::string::npos) << shown.text;
  EXPECT_TRUE(std::filesystem::is_regular_file(state->data_dir / "widgets" / "1767225600042-产线.html"));
  // Here modules is a plain string, where the test above passes an array; both forms are read.
  const ToolCallResult rules = halvane_test::run_awaitable(
      host.call_tool("widget_guidelines", parsed(R"({"modules":"chart"})")));
  EXPECT_TRUE(rules.ok);
  EXPECT_TRUE(rules.text.starts_with("# 画图通则\n")) << rules.text.substr(0, 80);
}

// Sends the same two plan requests without and with the local right, to show that the flag given
// to the host decides the answer further down.
TEST_F(ToolHost, LocalRightReachesTheDispatcher) {
  constexpr std::string_view kPush = "下发工程只能在服务所在电脑上（本机访问）发起";
  constexpr std::string_view kPlugin = "插件安装、回退、卸载只能在服务所在电脑上（本机访问）发起";
  // All four calls fail, the local ones because target and package do not exist, so the ok flag
  // cannot tell them apart. The refusal text can.
  const struct Row {
    std::string arguments;
    bool local;
    std::string_view refusal;  // empty: not refused for the caller's place
  } rows[] = {
      {R"({"action":"push_project","target":"t1"})", false, kPush},
      {R"({"action":"install_plugin","path":"/tmp/p.zip"})", false, kPlugin},
      {R"({"action":"push_project","target":"t1"})", true, ""},
      {R"({"action":"install_plugin","path":"/tmp/p.zip"})", true, ""},
  };
  for (const Row& r : rows) {
    const ToolCallResult got = call(r.local, "quarn_plan_change", r.arguments);
    EXPECT_FALSE(got.ok) << r.arguments;  // no such target, no such package
    // Looks for either refusal, so a local call that was given the other action's text would be
    // caught as well.
    const bool refused_for_place =
        got.text.find(kPush) != std::string::npos || got.text.find(kPlugin) != std::string::npos;
    if (r.refusal.empty())
      EXPECT_FALSE(refused_for_place) << r.arguments << ": " << got.text;
    else
      EXPECT_NE(got.text.find(r.refusal), std::string::npos) << r.arguments << ": " << got.text;
  }
  EXPECT_EQ(held_plans(), 0u);

  // A project plan from anywhere is stored and becomes a card.
  const ToolCallResult plan =
      call(false, "quarn_plan_change", R"({"action":"rename_tag","from":"T1","to":"T2"})");
  ASSERT_TRUE(plan.ok) << plan.text;
  // The count was 0 just above, so this plan is the one the call stored.
  EXPECT_EQ(held_plans(), 1u);
  const auto card = quarn_agent::harness::extract_plan_card("quarn_plan_change", plan.text);
  ASSERT_TRUE(card.has_value()) << plan.text;
  EXPECT_EQ(card->action, "rename_tag");
  // The id on the card must lead to the held plan, because confirming the card applies the plan by
  // that id.
  EXPECT_TRUE(state_->plans->snapshot().contains(card->plan_id));
}

}  // namespace
