// The change-plan tools through POST /mcp on loopback over a temporary
// project: a caller that is not on this computer (Host naming this machine
// instead of a loopback name) may preview and apply the project kinds but is
// refused plugin and push changes before anything runs, and a refused apply
// leaves the plan stored for a confirmation from this computer.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/support/mcp_answer.hpp"
#include "server/support/router_harness.hpp"
#include "server/routes/app_router.hpp"
#include "server/app_state.hpp"
#include "server/mcp_api/plan_tools.hpp"
#include "server/plans/apply_plan.hpp"
#include "server/plans/plan_store.hpp"
#include "support/app/make_app_state.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace mp = halvane::plans;
using ordered = nlohmann::ordered_json;

constexpr std::string_view kMachine = "plant-pc.example";
constexpr std::string_view kPluginLocalOnly =
    "插件安装、回退、卸载只能在服务所在电脑上（本机访问）发起";
constexpr std::string_view kPushLocalOnly = "下发工程只能在服务所在电脑上（本机访问）发起";

using Answer = halvane_test::McpAnswer;

struct PluginStub final : mp::PluginPlan {};

// A plugin API that carries out every plan and counts them.
struct CountingPluginApplier final : mp::PluginPlanApplier {
  int calls = 0;
  quarn_core::Async<quarn_core::Result<mp::PluginApplied>> apply(const mp::PluginPlan&) override {
    ++calls;
    co_return mp::PluginApplied{"已安装插件", quarn_core::json::Object{}};
  }
};

class PlanTools : public ::testing::Test {
 protected:
  PlanTools() {
    project_.tags({halvane_test::tag_named("T1")});
    project_.history({});
    halvane::routes::AppRoutes routes;
    routes.machine_name = [] { return std::string(kMachine); };
    server_ = std::make_unique<halvane_test::TestServer>(
        halvane::routes::app_service(state_, std::move(routes)));
  }

  // `local` false sends the machine's own name as Host: a caller elsewhere.
  Answer call(std::string_view tool, std::string_view arguments, bool local) {
    const std::string host =
        local ? fmt::format("127.0.0.1:{}", server_->port()) : std::string(kMachine);
    return halvane_test::call_mcp_tool(server_->port(), tool, arguments, {{"Host", host}});
  }

  [[nodiscard]] std::size_t stored_plans() const {
    std::size_t n = 0;
    const fs::path dir = dir_.data_dir() / "pending-plans";
    if (fs::is_directory(dir))
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
  }
  [[nodiscard]] std::size_t held_plans() const { return state_->plans->size(); }

  halvane_test::TempDir dir_;
  halvane_test::ProjectDir project_{dir_.data_dir()};
  std::shared_ptr<halvane::AppState> state_ = halvane_test::make_app_state(dir_);
  std::unique_ptr<halvane_test::TestServer> server_;
};

// Plugin and push previews: refused to a remote caller before the preview
// runs; from this computer the preview runs and fails (a missing install
// source, an unknown push target). Neither stores a plan.
TEST_F(PlanTools, PluginAndPushChangesAreForThisComputerOnly) {
  struct Row {
    std::string args;
    bool local;
    std::string error;
  };
  const Row rows[] = {
      {R"({"action":"install_plugin","path":"/tmp/p.zip"})", false, std::string(kPluginLocalOnly)},
      {R"({"action":"rollback_plugin","id":"p"})", false, std::string(kPluginLocalOnly)},
      {R"({"action":"uninstall_plugin","id":"p"})", false, std::string(kPluginLocalOnly)},
      {R"({"action":"push_project","target":"t1"})", false, std::string(kPushLocalOnly)},
      {R"({"action":"install_plugin","path":"/tmp/p.zip"})", true,
       "生成影响范围计划失败：找不到插件来源：/tmp/p.zip: No such file or directory"},
      {R"({"action":"push_project","target":"t1"})", true,
       "生成影响范围计划失败：下发目标里没有「t1」。还没加过目标：先在设置页「工程备份与迁移 → "
       "下发到其他机器」里添加（要对方的接收口令）"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args + (row.local ? " local" : " remote"));
    const Answer a = call("quarn_plan_change", row.args, row.local);
    EXPECT_TRUE(a.failed);
    EXPECT_EQ(a.body, ordered({{"error", row.error}}));
  }
  EXPECT_EQ(held_plans(), 0u);
  EXPECT_EQ(stored_plans(), 0u);
}

// Arguments that are no change request fail before any preview.
TEST_F(PlanTools, ArgumentErrors) {
  struct Row {
    std::string tool;
    std::string args;
    std::string error_start;
    std::int64_t rpc_code = 0;  // what the schema check refuses before the tool: -32602
  };
  const Row rows[] = {
      {"quarn_plan_change", "{}", "quarn_plan_change 的参数不合要求：缺少必填参数 action", -32602},
      {"quarn_plan_change", R"({"action":"paint_it"})", "变更计划参数解析失败："},
      {"quarn_plan_change", R"({"action":"rename_tag","from":"T1"})", "变更计划参数解析失败："},
      {"quarn_apply_plan", "{}", "quarn_apply_plan 的参数不合要求：缺少必填参数 plan_id", -32602},
      {"quarn_apply_plan", R"({"plan_id":"   "})", "缺少必填参数 plan_id"},
      {"quarn_apply_plan", R"({"plan_id":7})", "quarn_apply_plan 的参数不合要求：参数 plan_id 应为 string", -32602},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool + " " + row.args);
    const Answer a = call(row.tool, row.args, true);
    EXPECT_TRUE(a.failed);
    EXPECT_EQ(a.rpc_code, row.rpc_code);
    const std::string error = a.body["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(row.error_start)) << error;
  }
  EXPECT_EQ(held_plans(), 0u);
}

// The project kinds are open to every caller: a remote caller previews and
// applies a rename, and the one-time rule answers the second apply.
TEST_F(PlanTools, RemoteCallersPreviewAndApplyProjectChanges) {
  const Answer plan =
      call("quarn_plan_change", R"({"action":"rename_tag","from":" T1 ","to":"T2"})", false);
  ASSERT_FALSE(plan.failed) << plan.body.dump(2);
  EXPECT_EQ(plan.body["executable"], true);
  const std::string id = plan.body["plan_id"].get<std::string>();

  const Answer applied =
      call("quarn_apply_plan", fmt::format(R"({{"plan_id":" {} "}})", id), false);
  ASSERT_FALSE(applied.failed) << applied.body.dump(2);
  EXPECT_EQ(applied.body["ok"], true);
  EXPECT_EQ(applied.body["plan_id"], id);
  EXPECT_EQ(applied.body["details"]["to"], "T2");
  EXPECT_NE(halvane_test::ProjectDir::bytes(project_.file("tags.json")).find("\"T2\""),
            std::string::npos);

  const Answer again = call("quarn_apply_plan", fmt::format(R"({{"plan_id":"{}"}})", id), true);
  EXPECT_TRUE(again.failed);
  EXPECT_EQ(again.body, ordered({{"error", fmt::format("执行变更计划失败：{}", mp::kPlanExpired)}}));
}

// A remote apply of a plugin plan only looks the plan up: it stays held, and
// this computer can still confirm it (here through a stand-in plugin API).
TEST_F(PlanTools, RemoteApplyOfAPluginPlanLeavesItStored) {
  auto card = state_->plans->create_card("install_plugin",
                                         mp::PlanAction(std::make_shared<const PluginStub>()));
  ASSERT_TRUE(card.has_value());
  const Answer refused =
      call("quarn_apply_plan", fmt::format(R"({{"plan_id":"{}"}})", card->id), false);
  EXPECT_TRUE(refused.failed);
  EXPECT_EQ(refused.body, ordered({{"error", kPluginLocalOnly}}));
  EXPECT_EQ(state_->plans->kind_of(card->id), mp::PlanKind::plugin);

  auto applier = std::make_shared<CountingPluginApplier>();
  state_->plugin_plans = applier;
  const auto local = halvane_test::run_awaitable(halvane::mcp_api::apply_plan_tool(
      *state_, quarn_core::json::Object{{"plan_id", card->id}}, true));
  EXPECT_EQ(applier->calls, 1);
  EXPECT_EQ(held_plans(), 0u);
  (void)local;
}

}  // namespace
