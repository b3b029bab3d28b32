// Push plans: the preview asks the peer to precheck this project and keeps
// the peer's token in memory only; the apply sends that token back.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/record/write.hpp"
#include "server/app_state.hpp"
#include "server/plans/apply_plan.hpp"
#include "server/plans/plan_store.hpp"
#include "server/plans/preview_plan.hpp"
#include "server/push/settings.hpp"
#include "server/push_api/fake_peer.hpp"
#include "support/app/make_app_state.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace mp = halvane::plans;
using halvane_test::FakePeer;
using nlohmann::json;

// `last` starts empty, meaning no push has been recorded for the target; a successful apply fills
// it in.
halvane::push::Target target_at(std::string id, std::string name, std::string url) {
  return {.id = std::move(id), .name = std::move(name), .url = std::move(url),
          .key = halvane_test::kKey, .added_at = "2026-01-01 00:00:00", .last = std::nullopt};
}

struct PushPlans : ::testing::Test {
  halvane_test::TempDir tmp;
  std::shared_ptr<halvane::AppState> state = halvane_test::make_app_state(tmp);
  FakePeer peer;

  // The targets are saved after the state was built, and the previews still find them. Only the
  // first points at the fake peer; the second is there to be listed in the message for an unknown
  // name.
  void SetUp() override {
    ASSERT_TRUE(halvane::push::save_targets(
        state->data_dir, {target_at("aaaa0001", "a", peer.gateway.base_url()),
                          target_at("bbbb0002", "b", "http://10.0.0.2:8620")}));
  }
  // run_awaitable blocks until the preview has finished, so the local request outlives the
  // coroutine that uses it.
  quarn_core::Result<mp::PlanResult> preview(std::string target, bool keep_comm = true) {
    mp::PlanRequest request(mp::request::PushProject{std::move(target), keep_comm});
    return halvane_test::run_awaitable(mp::preview_plan(request, *state));
  }
  // Goes through the project's own writer and back, so the checks see the JSON form of the result,
  // where a field that must not be shown can be tested as missing.
  static json value(const mp::PlanResult& r) {
    return json::parse(quarn_core::json::to_compact(quarn_core::record::to_value(r)));
  }
};

TEST_F(PushPlans, AnUnknownTargetNamesTheStoredOnesOrHowToAddOne) {
  auto listed = preview("nope");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), quarn_core::ErrorKind::not_found);
  EXPECT_EQ(listed.error().message(), "下发目标里没有「nope」。现有：a（" + peer.gateway.base_url() +
                                          "）、b（http://10.0.0.2:8620）");
  // Empties the saved list under the same running state; the next preview must read it afresh to
  // switch from listing names to explaining how to add one.
  ASSERT_TRUE(halvane::push::save_targets(state->data_dir, {}));
  auto none = preview("nope");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "下发目标里没有「nope」。还没加过目标：先在设置页「工程备份与迁移 → 下发到其他机器」里添加（要对方的接收口令）");
  // Covers both previews: the target is looked up before anything is sent.
  EXPECT_EQ(peer.gateway.request_count(), 0u);
}

TEST_F(PushPlans, ThePeersReplyDecidesSummaryAndWhetherAPlanIsKept) {
  struct Row {
    const char* name;
    std::string reply;
    bool executable;
    std::string summary_tail;
    std::vector<std::string> warnings;
  };
  // A non-empty token is what makes a plan executable. In the second row the summary drops the
  // label that stays 2→2 but keeps the one at 1→1, because that one has an added entry, and the
  // number 5 among the warnings is skipped. A reply that is no object counts as one without a
  // token.
  const std::vector<Row> rows = {
      {"unchanged with a token", R"({"token":"t1","unchanged":true,"changes":[]})", true,
       "：对方工程和本机一样，下发不会改任何东西", {}},
      {"changes with a token",
       R"({"token":"t2","unchanged":false,"warnings":["w1",5,"w2"],"changes":[
           {"label":"画面","before":3,"after":5},{"label":"点位","before":2,"after":2},
           {"label":"规则","before":1,"after":1,"added":["r"]}]})",
       true, "：整体覆盖对方工程配置（画面 3→5，规则 1→1）；对方会先自动备份，可撤销", {"w1", "w2"}},
      {"no token", R"({"ok":false,"token":"","warnings":["对方拒绝"]})", false,
       "：整体覆盖对方工程配置；对方会先自动备份，可撤销", {"对方拒绝"}},
      {"not an object", R"([1])", false, "：整体覆盖对方工程配置；对方会先自动备份，可撤销", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peer.precheck = row.reply;
    // The target is given by name here and by id in the apply test; both find the same entry.
    // Passing false must show up twice, in the impact and as keep_comm=0 in the request to the
    // peer.
    auto got = preview("a", false);
    ASSERT_TRUE(got) << got.error().joined();
    EXPECT_EQ(got->executable, row.executable);
    EXPECT_EQ(got->blocked, !row.executable);
    EXPECT_EQ(got->plan_id.has_value(), row.executable);
    // A refusal by the peer is a blocked plan, not an error, so this stays empty in every row.
    EXPECT_TRUE(got->errors.empty());
    EXPECT_EQ(got->summary, "下发到「a」（" + peer.gateway.base_url() + "）" + row.summary_tail);
    EXPECT_EQ(got->warnings, row.warnings);
    const json impact = value(*got)["impact"];
    EXPECT_EQ(impact["keep_comm"], false);
    // The impact carries the peer's reply in full, including the changes and warnings that the
    // summary and the warning list leave out.
    EXPECT_EQ(impact["precheck"], json::parse(row.reply));
    EXPECT_EQ(impact["target"]["id"], "aaaa0001");
    EXPECT_FALSE(impact["target"].contains("key"));
    EXPECT_NE(peer.gateway.requests().back().target.find("keep_comm=0"), std::string::npos);
  }
  // A missing folder and an empty one are both fine. The existence check comes first because
  // is_empty throws for a path that does not exist.
  EXPECT_FALSE(fs::exists(state->data_dir / "pending-plans") &&
               !fs::is_empty(state->data_dir / "pending-plans"))
      << "push plans are held in memory only";
}

TEST_F(PushPlans, TheApplySendsTheTokenAndAReloadedStoreHasLostThePlan) {
  peer.precheck = R"({"token":"tok-9","unchanged":false})";
  auto planned = preview("aaaa0001");
  // The message picks its text by the result, because error() may only be asked of a failed one.
  ASSERT_TRUE(planned && planned->plan_id) << (planned ? "no plan" : planned.error().joined());
  auto applied = halvane_test::run_awaitable(mp::apply_plan(*state, *planned->plan_id));
  ASSERT_TRUE(applied) << applied.error().joined();
  // The apply's request is the last the peer received, and its body holds the token from the
  // precheck and nothing else.
  EXPECT_EQ(json::parse(peer.gateway.requests().back().body), json::parse(R"({"token":"tok-9"})"));
  EXPECT_EQ(applied->summary, "已下发到「a」（" + peer.gateway.base_url() +
                                  "）；对方下发前的工程备份为 pre.zip，要撤销可在设置页下发弹窗里点撤销");
  const json details = json::parse(quarn_core::json::to_compact(applied->details));
  EXPECT_EQ(details["target"]["id"], "aaaa0001");
  EXPECT_EQ(details["result"]["result"]["preimport_snapshot"], "pre.zip");
  // Reads the targets from disk again, so the outcome must have been saved and not just kept in
  // the running state; entry 0 is the fake peer's.
  const auto outcome = halvane::push::load_targets(state->data_dir).at(0).last;
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->as_object().find("action")->as_string(), "下发");

  // A restart: a new state over the same data directory.
  auto again = preview("aaaa0001");
  // A new plan is needed: the first has been applied, so its absence would say nothing about the
  // restart.
  ASSERT_TRUE(again && again->plan_id);
  // The old state is still alive and holds the plan, so the loss below comes from the new store
  // having only the disk to read.
  auto restarted = halvane_test::make_app_state(tmp);
  auto lost = halvane_test::run_awaitable(mp::apply_plan(*restarted, *again->plan_id));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), quarn_core::ErrorKind::gone) << lost.error().joined();
}

}  // namespace
