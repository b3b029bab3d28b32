// The plan previews over real project files and the real checks: the whole
// answer of each action on a small project, what is stored and what is not,
// the unsaved-file warning, and the interim errors of the plugin actions this
// build lacks.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/record/write.hpp"
#include "design/layout/compute_layout.hpp"
#include "design/topology/check_topology.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/app_state.hpp"
#include "server/plans/persisted_action.hpp"
#include "server/plans/plan_store.hpp"
#include "server/plans/preview_plan.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/app/make_app_state.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"
#include "support/text_cases.hpp"

namespace {

namespace fs = std::filesystem;
namespace core_json = quarn_core::json;
namespace mp = halvane::plans;
using halvane_test::ScreenBuilder;
using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using quarn_core::screen::Screen;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;

using halvane_test::parsed;

// Runs each action's plan preview against a temporary project directory and a freshly built app
// state, then compares the JSON answer with a literal one. A test writes its project files or
// channel list first, then sends a typed or textual request through the fixture, which checks the
// plan store and the plan file before replacing the random id with a fixed mark. Tests that expect
// an error, not an answer, call the lower preview step directly. The expected values come partly
// from the topology and layout engines, so those numbers follow the engines and are not frozen
// here.
std::string pretty(const core_json::Value& v) { return core_json::to_pretty(v); }

// The topology and geometry members a screen's impact carries, from the engines.
core_json::Value with_checks(core_json::Value v, const Screen& screen) {
  // The expected literal must already hold an impact object, because the two members are added
  // inside it. The value is taken by copy, so one literal could serve several screens.
  auto& impact = v.as_object()["impact"].as_object();
  // Both members are computed from the same screen the request carried. The comparison therefore
  // proves that the preview passes the engines' results on unaltered, and leaves the results
  // themselves to the engines.
  impact["topology"] = quarn_core::record::to_value(quarn_design::topology::check_topology(screen));
  impact["geometry"] =
      quarn_core::record::to_value(quarn_design::layout::compute_layout(screen).geometry);
  return v;
}

// A pump feeding a tank: passes every check; the pump's points bound as given.
Screen pump_screen(std::string id, std::string title, const std::vector<std::string>& tags) {
  // Each entry in tags becomes one point of the pump, while the tank has no points. The point
  // count of a screen is therefore the length of tags, three for {"T1","T9","T2"}.
  Screen s = ScreenBuilder(std::move(id), std::move(title))
                 .unit("p-1", "进料泵", tags)
                 .unit("t-1", "储罐")
                 .build();
  // The kinds are set by index, so the pump has to stay the first unit and the tank the second.
  // Tests also reach for units[0] when they want the pump and its points.
  s.units[0].kind = "pump";
  s.units[1].kind = "tank";
  // The one link joins the two units, which gives the "连线 1 -> 1" count in the patch summary.
  // Changing either unit id above means changing it here as well.
  auto& link = s.links.emplace_back();
  link.from = "p-1";
  link.to = "t-1";
  return s;
}

// An empty channel_id stands for a tag with no explicit channel. The channel deletion test depends
// on this: its tag D is left out of the bound tags.
TagDef tag_on(std::string name, std::string channel_id = "") {
  TagDef t = halvane_test::tag_named(std::move(name));
  t.channel_id = std::move(channel_id);
  return t;
}

ChannelConfig sim_channel(std::string id, std::string name) {
  ChannelConfig c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.kind = ChannelKind::sim;
  return c;
}

// The fixture gives every test its own directory, clock and app state, so stored plans and project
// files never carry over from one test to the next. Within one test they do add up, since all
// previews share the same state.
class Preview : public ::testing::Test {
 protected:
  // preview_plan yields an awaitable. It is run to its end here, so a test can look at the store
  // and the disk as soon as the call returns.
  quarn_core::Result<mp::PlanResult> preview(const mp::PlanRequest& request) {
    return halvane_test::run_awaitable(mp::preview_plan(request, *state_));
  }
  quarn_core::Result<mp::PlanResult> preview(std::string_view request_text) {
    auto request = mp::read_plan_request_text(request_text);
    // A request that does not parse is a mistake in the test, not a result under test. ADD_FAILURE
    // marks the test failed without leaving the function, so an error still has to be returned to
    // the caller.
    if (!request) {
      ADD_FAILURE() << "bad request: " << request_text;
      return std::unexpected(quarn_core::Error("bad request"));
    }
    return preview(*request);
  }

  // The answer as a value. A stored plan's id is checked against the store and
  // its file, then shown as "<id>"; a blocked answer must have stored nothing.
  template <class Request>
  core_json::Value answer(const Request& request) {
    // One test may run several previews on the same state, so a blocked answer is measured against
    // the count just before it and not against zero.
    const std::size_t before = stored_count();
    auto result = preview(request);
    if (!result) {
      ADD_FAILURE() << "preview failed: " << result.error().joined();
      return {};
    }
    // The presence of an id, not the executable flag, decides which checks run. That also covers
    // an answer that is neither executable nor blocked, as when auto_bind finds nothing to do.
    if (result->plan_id) {
      // The real id is kept for later lookups before the answer loses it. An answer without a plan
      // leaves last_id_ alone, so stored(last_id_) then still finds the plan of an earlier
      // preview.
      last_id_ = *result->plan_id;
      EXPECT_TRUE(stored(last_id_).has_value()) << last_id_;
      EXPECT_TRUE(fs::is_regular_file(plans_dir() / (last_id_ + ".json"))) << last_id_;
      // The id differs on each run, so a fixed mark takes its place and the whole answer can be
      // compared with a literal.
      result->plan_id = "<id>";
    } else {
      EXPECT_EQ(stored_count(), before);
    }
    return quarn_core::record::to_value(*result);
  }

  std::size_t stored_count() { return state_->plans->size(); }
  std::optional<mp::PersistedAction> stored(const std::string& id) {
    // The lookup works on a snapshot that ends with this function, which is why the action is
    // returned by copy and not by pointer.
    const auto held = state_->plans->snapshot();
    const auto it = held.find(id);
    if (it == held.end()) return std::nullopt;
    // The held action is a variant. A plan that holds something other than a PersistedAction gives
    // nullopt, the same as an unknown id, so callers cannot tell the two apart.
    if (const auto* action = std::get_if<mp::PersistedAction>(&it->second.action)) return *action;
    return std::nullopt;
  }
  // The ops go in as raw JSON and must already be a well-formed array. The doubled braces are
  // format escapes for single ones.
  static std::string request_text_patch(std::string_view ops) {
    return fmt::format(R"({{"action":"patch_screen","id":"line-1","ops":{}}})", ops);
  }
  // The directory appears only once a plan is written, so a test can show that nothing reached the
  // disk by checking that it does not exist.
  [[nodiscard]] fs::path plans_dir() const { return dir_.data_dir() / "pending-plans"; }
  // This swaps the whole list in the running configuration, not in a project file. A second call
  // drops the channels set by the first.
  void channels(std::vector<ChannelConfig> list) {
    state_->runtime->config.write()->channels = std::move(list);
  }

  // Declaration order matters from here on: project_ and state_ are built from dir_, and state_
  // holds a pointer to clock_. Members are destroyed in reverse, so the state goes before the
  // clock and the directory it uses.
  halvane_test::TempDir dir_;
  halvane_test::ProjectDir project_{dir_.data_dir()};
  halvane_test::ManualClock clock_;
  // The state is built before the test body writes any project file. The expected answers
  // therefore hold only if a preview picks up files that were written after start-up.
  std::shared_ptr<halvane::AppState> state_ =
      halvane_test::make_app_state(dir_, {.clock = &clock_});
  std::string last_id_;
};

::testing::AssertionResult same(const core_json::Value& got, const core_json::Value& want) {
  // A plain equality check would report only false. Returning an AssertionResult lets a failure
  // print both documents in full, which is needed when one member of a long answer differs.
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got:\n" << pretty(got) << "\nwant:\n" << pretty(want);
}
// Being a macro, it reports a failure at the line of the calling test, and it still accepts extra
// text through <<.
#define EXPECT_ANSWER(got, want) EXPECT_TRUE(same((got), (want)))

// The answer without its `changes` lines, and the lines as texts.
std::vector<std::string> take_changes(core_json::Value& answer) {
  // The texts are copied out before the member is erased, and the answer is changed in place. A
  // caller that still needs the whole answer passes a copy. Without a changes member the result is
  // empty and nothing fails.
  std::vector<std::string> lines;
  auto& o = answer.as_object();
  if (const auto* changes = o.find("changes"))
    for (const auto& line : changes->as_array()) lines.push_back(line.as_string());
  o.erase("changes");
  return lines;
}

bool has_line(const std::vector<std::string>& lines, std::string_view line) {
  // The whole line has to match, not a part of it. The position in the list is not checked.
  return std::ranges::find(lines, line) != lines.end();
}

// ---------------------------------------------------------------- screens

TEST_F(Preview, SaveScreenBlockedCountsEveryKindOfError) {
  // Two separate faults are planted: a unit kind that does not exist, and a link to a unit "ghost"
  // that is not on the screen. Both must be reported in one answer, so the checks may not stop at
  // the first error.
  Screen bad = pump_screen("bad-1", "坏画面", {"T1"});
  bad.units[0].kind = "no-such-kind";
  bad.links.push_back({});
  bad.links.back().from = "p-1";
  bad.links.back().to = "ghost";
  // Tags are to be synced and the project has none, so T1 shows up as a tag to create even though
  // the save itself is blocked.
  const core_json::Value got = answer(mp::PlanRequest(mp::request::SaveScreen{bad, true}));
  const auto& errors = got.as_object().find("errors")->as_array();
  // At least two errors are required, one for each planted fault. The checks may find more, so the
  // exact number is left open and is read from the answer for the summary.
  ASSERT_GE(errors.size(), 2u);
  // The warnings and errors are copied from the answer, so their wording is not fixed here. What
  // is fixed is that the summary's number equals the length of the error list, and that the impact
  // is still complete.
  core_json::Value want = parsed(fmt::format(
      R"({{"action":"save_screen","executable":false,"blocked":true,
          "requires_confirmation":true,
          "summary":"画面「坏画面」(bad-1) 预检未通过，共 {} 项错误，已阻断保存",
          "warnings":{},"errors":{},
          "impact":{{"new_tags_to_create":["T1"],"overwrite":false,"point_count":1,
                    "screen_id":"bad-1","sync_tags":true,"unit_count":2,
                    "will_backup_existing":false}}}})",
      errors.size(), core_json::to_compact(*got.as_object().find("warnings")),
      core_json::to_compact(*got.as_object().find("errors"))));
  EXPECT_ANSWER(got, with_checks(want, bad));
  EXPECT_FALSE(got.as_object().contains("plan_id"));
  EXPECT_FALSE(got.as_object().contains("expires_in_sec"));
  EXPECT_FALSE(fs::exists(plans_dir()));
}

TEST_F(Preview, SaveScreenCreatesOrReplaces) {
  // Only T1 exists. Of the screen's points T1, T9, T2 that leaves T9 and T2 missing, and they are
  // expected in that order, not sorted by name.
  project_.tags({tag_on("T1")});
  const Screen fresh = pump_screen("line-1", "一号线", {"T1", "T9", "T2"});
  const auto topo = quarn_design::topology::check_topology(fresh);
  // A topology error would block the save and make every later expectation fail in a confusing
  // way, so the test stops here and shows the first one.
  ASSERT_TRUE(topo.errors.empty()) << topo.errors.front();

  struct Row {
    const char* what;
    bool sync_tags;
    const char* new_tags;
  };
  // Both rows save the same screen. Only the sync flag and the list of new tags differ, since
  // missing tags are offered for creation only when syncing is asked for.
  for (const Row row : {Row{"no sync: nothing to create", false, "[]"},
                        Row{"sync: the missing names in point order", true, R"(["T9","T2"])"}}) {
    const core_json::Value want = parsed(fmt::format(
        R"({{"plan_id":"<id>","action":"save_screen","executable":true,"blocked":false,
            "requires_confirmation":true,
            "summary":"将新建画面「一号线」(line-1)：2 台设备，3 个测点，拓扑 {} 分",
            "warnings":{},"errors":[],
            "impact":{{"new_tags_to_create":{},"overwrite":false,"point_count":3,
                      "screen_id":"line-1","sync_tags":{},"unit_count":2,
                      "will_backup_existing":false}},"expires_in_sec":86400}})",
        topo.score, core_json::to_compact(quarn_core::record::to_value(topo.warnings)), row.new_tags,
        row.sync_tags));
    core_json::Value got = answer(mp::PlanRequest(mp::request::SaveScreen{fresh, row.sync_tags}));
    // The change lines are taken out before the comparison and then checked one by one, so other
    // lines may be present without failing the test.
    const std::vector<std::string> lines = take_changes(got);
    EXPECT_ANSWER(got, with_checks(want, fresh)) << row.what;
    for (const char* line : {"标题：一号线", "设备「进料泵」：（无） → 新增", "设备「储罐」：（无） → 新增"})
      EXPECT_TRUE(has_line(lines, line)) << row.what << ": " << line << "\n" << pretty(got);
    // The stored plan must carry the whole screen and the flag as requested, not merely the
    // screen's id.
    EXPECT_EQ(stored(last_id_), mp::PersistedAction(mp::SaveScreen{fresh, row.sync_tags}));
  }

  Screen old = pump_screen("line-1", "旧一号线", {"T1"});
  // The copied pump brings the old screen to three units and, with T1 on each pump, to two points.
  // This gives "3 -> 2" units and "2 -> 3" points against the new screen.
  old.units.push_back(old.units[0]);
  // Index 1 is the tank, so the old tank is now p-2 while the new one is t-1. Units are matched by
  // id, which is why one name, 储罐, is expected both as removed and as added.
  old.units[1].id = "p-2";
  project_.screen(old);
  const auto got = answer(mp::PlanRequest(mp::request::SaveScreen{fresh, false}));
  const auto& impact = got.as_object().find("impact")->as_object();
  EXPECT_EQ(got.as_object().find("summary")->as_string(),
            fmt::format("将覆盖已有画面「一号线」(line-1)（覆盖前自动备份）：设备 3 -> 2 台，测点 2 -> 3 "
                        "个，拓扑 {} 分",
                        topo.score));
  EXPECT_EQ(*impact.find("overwrite"), core_json::Value(true));
  EXPECT_EQ(*impact.find("will_backup_existing"), core_json::Value(true));
  // Against the stored screen (whose second unit is p-2): the title, the
  // points of the kept pump, the unit dropped and the one added.
  core_json::Value replaced = got;
  const std::vector<std::string> lines = take_changes(replaced);
  // In the line for the pump the points read T1, T2, T9 although the request has T9 before T2, so
  // the order of points on the screen does not count as a change.
  for (const char* line : {"标题：旧一号线 → 一号线", "设备「进料泵」测点：T1=T1 → T1=T1、T2=T2、T9=T9",
                           "设备「储罐」：存在 → （删除）", "设备「储罐」：（无） → 新增"})
    EXPECT_TRUE(has_line(lines, line)) << line << "\n" << pretty(got);
}

TEST_F(Preview, PatchScreen) {
  Screen before = pump_screen("line-1", "一号线", {"T1", "T2"});
  // A tag made only of blanks counts as unbound. The screen therefore starts with one bound point
  // out of two, and binding the second gives "1 -> 2".
  before.units[0].points[1].tag = " ";
  project_.screen(before);

  // The engine refuses: blocked with its text, the id alone as the impact.
  const core_json::Value refused = answer(request_text_patch(R"([{"op":"no_such_op"}])"));
  // The engine's own text is read from the answer and must then appear unchanged in both the
  // summary and the error list. Only the name of the unknown op is required of its wording.
  const std::string engine_text =
      refused.as_object().find("errors")->as_array().at(0).as_string();
  EXPECT_NE(engine_text.find("no_such_op"), std::string::npos) << engine_text;
  // The text is placed into the JSON literal without escaping, so this works as long as it
  // contains no quotation mark or backslash.
  EXPECT_ANSWER(refused, parsed(fmt::format(
                             R"({{"action":"patch_screen","executable":false,"blocked":true,
                                 "requires_confirmation":true,
                                 "summary":"局部修改画面 line-1 预检失败：{0}",
                                 "warnings":[],"errors":["{0}"],
                                 "impact":{{"screen_id":"line-1"}}}})",
                             engine_text)));

  // A bind of the blank point: one more bound point, stored as given.
  const std::string ops = R"([{"op":"bind_tags","tags":{"p-1-T2":"T2"}}])";
  const core_json::Value bound = answer(request_text_patch(ops));
  const auto& summary = bound.as_object().find("summary")->as_string();
  // Only the start of the summary is compared: the name, the number of ops and the before and
  // after counts. What follows those is left open.
  EXPECT_TRUE(summary.starts_with(
      "局部修改画面「一号线」(line-1)：1 步操作，设备 2 -> 2 台，连线 1 -> 1 条，已绑点 1 -> 2 个"))
      << summary << pretty(bound);
  EXPECT_EQ(*bound.as_object().find("executable"), core_json::Value(true));
  const auto kept = stored(last_id_);
  ASSERT_TRUE(kept);
  const auto* patch = std::get_if<mp::PatchScreen>(&*kept);
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->id, "line-1");
  EXPECT_EQ(patch->ops.size(), 1u);

  // A missing screen fails the preview.
  auto missing = preview(R"({"action":"patch_screen","id":"nope","ops":[]})");
  // For a patch, an unknown screen is an error of the preview itself and not a blocked answer, so
  // the test uses preview and not answer. Deleting an unknown screen behaves differently and does
  // give a blocked answer.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().joined(), "找不到画面：nope");
}

TEST_F(Preview, DeleteScreen) {
  auto missing = answer(R"({"action":"delete_screen","id":"gone"})");
  // The impact holds only the id, because there is no screen from which units, points or
  // references could be counted.
  EXPECT_ANSWER(missing, parsed(R"({"action":"delete_screen","executable":false,"blocked":true,
                                    "requires_confirmation":true,"summary":"找不到监控画面：gone",
                                    "warnings":[],"errors":["画面 ID「gone」不存在"],
                                    "impact":{"screen_id":"gone"}})"));

  project_.tags({tag_on("T1"), tag_on("T2")});
  project_.screen(pump_screen("main", "总览", {"T1", "T2"}));
  // From here each kind of reference to "main" is set up exactly once: a unit on another screen
  // that opens it, an alarm rule tied to it, and an OEE equipment on its pump. The expected
  // warnings count one of each.
  Screen child = pump_screen("child", "子画面", {"T1"});
  child.units[0].target_screen_id = "main";
  project_.screen(child);
  auto rule = halvane_test::rule_on("r1", "T1");
  rule.device_screen_id = "main";
  project_.alarms({rule});
  quarn_core::oee::OeeProjectConfig oee;
  oee.equipments = {halvane_test::equipment_of("main", "p-1")};
  project_.oee(oee);

  // This answer is compared whole, change lines included, so the order of members in each list
  // matters too. The two units and two points come from the pump and its tags T1 and T2, and the
  // other two variables from the tag table.
  const core_json::Value want = parsed(R"({"plan_id":"<id>","action":"delete_screen",
      "executable":true,"blocked":false,"requires_confirmation":true,
      "summary":"删除监控画面「总览」(main，含 2 台设备、2 个测点)；删前自动备份，全局点表（2 个变量）与历史数据保留",
      "warnings":["有 1 处其他画面的下钻按钮指向此画面",
                  "关联 1 条报警规则与 1 台 OEE 设备统计（默认保留，可传 cleanup_related=true 同步清理）"],
      "errors":[],
      "impact":{"screen_id":"main","title":"总览","unit_count":2,"point_count":2,
                "used_tag_count":2,
                "referenced_by_screens":[{"screen_id":"child","screen_title":"子画面",
                                          "unit_id":"p-1","unit_name":"进料泵"}],
                "child_screens":[],
                "alarm_rules":[{"id":"r1","name":"规则 r1","tag":"T1"}],
                "oee_equipments":[{"id":"main/p-1","device_name":"设备 p-1"}]},
      "expires_in_sec":86400,
      "changes":["画面「总览」：存在 → （删除）","设备与测点：2 台、2 个 → （删除）"]})");
  EXPECT_ANSWER(answer(R"({"action":"delete_screen","id":"main"})"), want);
  // The request left cleanup_related out, so the stored plan must say false. Related rules and
  // equipments are kept unless removal is asked for.
  EXPECT_EQ(stored(last_id_), mp::PersistedAction(mp::DeleteScreen{"main", false}));

  // The same project is previewed again with the cleanup flag. The counts stay as they were, which
  // shows that the first preview deleted nothing; only the wording in brackets changes.
  const auto cleaned = answer(R"({"action":"delete_screen","id":"main","cleanup_related":true})");
  EXPECT_ANSWER(*cleaned.as_object().find("warnings"),
                parsed(R"(["有 1 处其他画面的下钻按钮指向此画面（将一并清除失效下钻链接）",
                           "关联 1 条报警规则与 1 台 OEE 设备统计（已开启联动清理）"])"));
}

TEST_F(Preview, AutoBind) {
  project_.tags({tag_on("FT-101")});
  // The pump's single point is already bound, so no candidate is left for binding.
  project_.screen(pump_screen("done", "已绑", {"FT-101"}));
  const core_json::Value nothing = answer(R"({"action":"auto_bind","id":"done"})");
  // Having nothing to do is a third outcome: not executable, yet not blocked either. No plan is
  // stored, since there would be nothing to carry out.
  EXPECT_EQ(*nothing.as_object().find("executable"), core_json::Value(false));
  EXPECT_EQ(*nothing.as_object().find("blocked"), core_json::Value(false));
  EXPECT_FALSE(nothing.as_object().contains("plan_id"));
  EXPECT_EQ(nothing.as_object().find("summary")->as_string(),
            "画面「已绑」(done) 自动绑点预检：高置信度命中 0 个测点 + 0 个运行状态点，0 "
            "个歧义待澄清，0 个未匹配");

  auto missing = preview(R"({"action":"auto_bind","id":"nope"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().joined(), "找不到画面：nope");
}

TEST_F(Preview, AutoBindWithGatewayPointsStoresTheReport) {
  halvane_test::FakeUltoGateway gw;
  using halvane_test::ScriptedReply;
  gw.set_default("/v1/ulto/base/heartbeat", ScriptedReply::json(R"({"time":"t"})"));
  gw.set_default("/v1/ulto/base/info", ScriptedReply::json("{}"));
  // The two pressure variables share the same description and unit, so nothing but their names
  // sets them apart and the pressure point cannot be decided. The flow variable has a description
  // of its own.
  gw.set_default(
      "/v1/ulto/base/config/read",
      ScriptedReply::json(R"({"device_params":[{"pName":"PLC","variables":[)"
                          R"({"vName":"P101_FLOW","vDesc":"进料泵 流量","unit":"m3/h"},)"
                          R"({"vName":"P101_PRESS_A","vDesc":"进料泵 出口压力","unit":"MPa"},)"
                          R"({"vName":"P101_PRESS_B","vDesc":"进料泵 出口压力","unit":"MPa"}]}]})"));
  gw.set_default("/v1/ulto/base/innervariable/config/read", ScriptedReply::json("{}"));
  Screen s = ScreenBuilder("line-1", "一号线").unit("p-1", "进料泵").build();
  s.units[0].kind = "pump";
  // Each point is filled in before the next is added, because growing the list may move its
  // elements and leave this reference dangling. No tag is set, which leaves both points open for
  // binding.
  auto& flow = s.units[0].points.emplace_back();
  flow.id = "flow";
  flow.label = "流量";
  flow.unit = "m3/h";
  auto& press = s.units[0].points.emplace_back();
  press.id = "press";
  press.label = "出口压力";
  press.unit = "MPa";
  project_.screen(s);
  // With an empty tag table the candidates can come only from the gateway, so a stored report
  // proves that its variables were read.
  project_.tags({});

  const core_json::Value got = answer(fmt::format(
      R"({{"action":"auto_bind","id":"line-1","min_score":40,"include_ulto":true,"ulto_url":"{}"}})",
      gw.base_url()));
  ASSERT_TRUE(got.as_object().contains("plan_id")) << pretty(got);
  const auto& impact = got.as_object().find("impact")->as_object();
  // Every ambiguous item carries a question for the user. The questions are collected in order
  // because the warnings must be exactly this list, with nothing added or left out.
  core_json::Array questions;
  for (const auto& item : impact.find("ambiguous")->as_array())
    questions.push_back(*item.as_object().find("question"));
  EXPECT_FALSE(questions.empty()) << pretty(got);
  EXPECT_ANSWER(*got.as_object().find("warnings"), core_json::Value(questions));
  const auto kept = stored(last_id_);
  ASSERT_TRUE(kept);
  const auto* bind = std::get_if<mp::AutoBind>(&*kept);
  ASSERT_TRUE(bind);
  // The stored plan carries the very report that the answer showed as its impact, so what is later
  // confirmed is what the user saw.
  EXPECT_EQ(quarn_core::record::to_value(bind->report), core_json::Value(impact));
}

// ---------------------------------------------------------------- tags and rules

class TagPreview : public Preview {
 protected:
  // T1 ends up with exactly two references, the pump's point on "main" and the formula of C1,
  // while T2 has none. Alarms and history are written empty so that they add no others. The rename
  // and delete tests rely on these counts, so a new use of T1 or T2 here changes their results.
  TagPreview() {
    TagDef calc = tag_on("C1");
    calc.kind = TagKind::calc;
    calc.expression = "T1 * 2";
    project_.tags({tag_on("T1"), tag_on("T2"), calc});
    project_.screen(pump_screen("main", "总览", {"T1"}));
    project_.alarms({});
    project_.history({});
  }
};

TEST_F(TagPreview, RenameTag) {
  struct Row {
    const char* what;
    const char* from;
    const char* to;
    const char* summary;
    const char* errors;
    bool executable;
  };
  // The doubled backslash leaves \t in the request text, which the JSON reader turns into a real
  // tab. After trimming, both names are T1, and renaming a tag to itself is allowed and not
  // reported as a name already taken.
  const Row rows[] = {
      {"same name after trimming", " T1 ", "T1\\t",
       "改名变量「T1」->「T1」：将联动更新 2 处引用（画面/计算点/报警/历史/OEE）", "[]", true},
      {"invalid name", "T1", "1abc",
       "改名变量预检未通过：变量名 '1abc' 无效：需以字母或下划线开头，仅含字母/数字/下划线/点（1-64 "
       "字符且不能是保留字）",
       R"(["变量名 '1abc' 无效：需以字母或下划线开头，仅含字母/数字/下划线/点（1-64 字符且不能是保留字）"])",
       false},
      {"missing tag", "X", "Y", "改名变量预检未通过：变量「X」不存在", R"(["变量「X」不存在"])",
       false},
      {"taken name", "T1", "T2", "改名变量预检未通过：目标变量名「T2」已存在",
       R"(["目标变量名「T2」已存在"])", false},
  };
  for (const Row& row : rows) {
    const core_json::Value got = answer(
        fmt::format(R"({{"action":"rename_tag","from":"{}","to":"{}"}})", row.from, row.to));
    const auto& o = got.as_object();
    EXPECT_EQ(o.find("summary")->as_string(), row.summary) << row.what;
    EXPECT_ANSWER(*o.find("errors"), parsed(row.errors)) << row.what;
    EXPECT_EQ(*o.find("executable"), core_json::Value(row.executable)) << row.what;
    // For a rename there is no third outcome: an answer that cannot be executed is blocked.
    EXPECT_EQ(*o.find("blocked"), core_json::Value(!row.executable)) << row.what;
    EXPECT_ANSWER(*o.find("warnings"), core_json::Value(core_json::Array{})) << row.what;
  }
  // The loop's answers are gone by now, so the accepted case is asked again to look at its
  // references and its stored plan.
  const core_json::Value same = answer(R"({"action":"rename_tag","from":" T1 ","to":"T1\t"})");
  const auto& impact = same.as_object().find("impact")->as_object();
  EXPECT_EQ(impact.find("tag")->as_string(), "T1");
  EXPECT_EQ(impact.find("references")->as_array().size(), 2u) << pretty(same);
  // The plan keeps the trimmed names, so carrying it out later does not depend on trimming again.
  EXPECT_EQ(stored(last_id_), mp::PersistedAction(mp::RenameTag{"T1", "T1"}));
}

TEST_F(TagPreview, DeleteTag) {
  // The blanks around the name are trimmed before the lookup. T1 is in use, so the answer is
  // blocked and tells the user to unbind first.
  const core_json::Value used = answer(R"({"action":"delete_tag","name":" T1 "})");
  const auto& o = used.as_object();
  EXPECT_ANSWER(*o.find("errors"),
                parsed(R"(["变量「T1」正在被 2 处引用，禁止直接删除，请先解绑或删除关联配置"])"));
  EXPECT_EQ(o.find("summary")->as_string(),
            "删除变量「T1」已拦截：变量「T1」正在被 2 处引用，禁止直接删除，请先解绑或删除关联配置");
  EXPECT_EQ(*o.find("blocked"), core_json::Value(true));
  // The references have to come in a fixed order, the screen point before the calculated tag.
  std::vector<std::string> kinds;
  for (const auto& ref : o.find("impact")->as_object().find("references")->as_array())
    kinds.push_back(ref.as_object().find("kind")->as_string());
  EXPECT_EQ(kinds, (std::vector<std::string>{"screen_unit_point", "calc_tag"})) << pretty(used);

  const core_json::Value free = answer(R"({"action":"delete_tag","name":"T2"})");
  EXPECT_EQ(free.as_object().find("summary")->as_string(),
            "删除未使用变量「T2」：无任何引用冲突，确认后可执行");
  core_json::Value free_answer = free;
  const std::vector<std::string> lines = take_changes(free_answer);
  ASSERT_FALSE(lines.empty()) << pretty(free);
  // The removal of the tag itself must be the first line; further lines may follow it.
  EXPECT_EQ(lines.front(), "变量「T2」：存在 → （删除）");
  EXPECT_EQ(stored(last_id_), mp::PersistedAction(mp::DeleteTag{"T2"}));

  const core_json::Value missing = answer(R"({"action":"delete_tag","name":"Nope"})");
  EXPECT_EQ(missing.as_object().find("summary")->as_string(),
            "删除变量「Nope」已拦截：变量「Nope」不存在");
}

TEST_F(TagPreview, UpsertAlarmRule) {
  auto existing = halvane_test::rule_on("alm_t1_hi", "T1");
  // This rule occupies the id that would otherwise be generated for a high alarm on T1, and it is
  // also the stored rule that the later update is compared with.
  project_.alarms({existing});
  // Only the id and the tag vary between the three calls, so differences between their answers
  // come from those two alone. The name has blanks around it and must come back trimmed.
  auto rule_text = [](std::string_view id, std::string_view tag) {
    return fmt::format(
        R"({{"action":"upsert_alarm_rule","rule":{{"id":"{}","name":" 高温 ","tag":"{}",)"
        R"("threshold":80,"delay_sec":5,"deadband":0.5,"device_unit_id":"p-1"}}}})",
        id, tag);
  };
  // A blank id asks for a generated one. Since alm_t1_hi is taken, the new rule becomes
  // alm_t1_hi_2. The request names only the unit p-1, and the screen "main" that holds it is
  // filled in.
  const core_json::Value fresh = answer(rule_text("  ", " T1 "));
  EXPECT_ANSWER(fresh, parsed(R"({"plan_id":"<id>","action":"upsert_alarm_rule",
      "executable":true,"blocked":false,"requires_confirmation":true,
      "summary":"新增报警规则「高温」(alm_t1_hi_2)：监控点 T1，延时 5 秒，回差 0.5",
      "warnings":[],"errors":[],
      "impact":{"device_screen_id":"main","device_unit_id":"p-1","is_update":false,
                "rule_id":"alm_t1_hi_2","suppress_statuses":["changeover","fault","maint","offline","standby","stop"],
                "tag":"T1"},
      "expires_in_sec":86400,
      "changes":["阈值：80","条件：高于","级别：中","监控点：T1","名称：高温","回差：0.5",
                 "延时：5 秒","启用：是","设备：进料泵"]})"));
  // The stored rule must hold the completed values, that is the generated id, the trimmed name and
  // the screen found, and not the request as it was sent.
  const auto kept = stored(last_id_);
  ASSERT_TRUE(kept);
  const auto& rule = std::get<mp::UpsertAlarmRule>(*kept).rule;
  EXPECT_EQ(rule.id, "alm_t1_hi_2");
  EXPECT_EQ(rule.name, "高温");
  EXPECT_EQ(rule.device_screen_id, "main");

  // An id that already exists turns the same request into an update. The condition, the level and
  // the tag are equal to the stored ones and so are missing from the change lines.
  const core_json::Value update = answer(rule_text("alm_t1_hi", "T1"));
  EXPECT_EQ(update.as_object().find("summary")->as_string(),
            "更新报警规则「高温」(alm_t1_hi)：监控点 T1，延时 5 秒，回差 0.5");
  // Only what differs from the stored rule, old → new.
  EXPECT_ANSWER(*update.as_object().find("changes"),
                parsed(R"(["阈值：1.5 → 80","名称：规则 alm_t1_hi → 高温","回差：0 → 0.5",
                           "延时：0 秒 → 5 秒","设备：（空） → 进料泵"])"));

  const core_json::Value unknown = answer(rule_text("r9", "NOPE"));
  EXPECT_EQ(unknown.as_object().find("summary")->as_string(),
            "报警规则校验未通过：监控变量「NOPE」不在点表中，请先在点表页创建");
  EXPECT_EQ(*unknown.as_object().find("blocked"), core_json::Value(true));
}

TEST_F(TagPreview, UpsertTags) {
  struct Row {
    const char* what;
    const char* tags;
    const char* want;
  };
  // In the blocked rows the impact counts only the tags that remain after repeated and reserved
  // ones are dropped. Three tags with two reserved leave N1 alone: one requested, one added. A
  // name is reserved either by itself or through the kind "system".
  const Row rows[] = {
      {"empty list", "[]",
       R"({"action":"upsert_tags","executable":false,"blocked":true,"requires_confirmation":true,
           "summary":"批量写入点表预检未通过，共 1 项错误","warnings":[],
           "errors":["tags 列表不能为空"],
           "impact":{"added":0,"names":[],"total_requested":0,"updated":0}})"},
      {"a repeated name: one error, the first kept",
       R"([{"name":"T1","desc":"新"},{"name":" T1 "}])",
       R"({"action":"upsert_tags","executable":false,"blocked":true,"requires_confirmation":true,
           "summary":"批量写入点表预检未通过，共 1 项错误","warnings":[],
           "errors":["请求内变量名「T1」重复"],
           "impact":{"added":0,"names":["T1"],"total_requested":1,"updated":1}})"},
      {"reserved names are dropped",
       R"([{"name":"System_Time"},{"name":"S2","kind":"system"},{"name":"N1"}])",
       R"({"action":"upsert_tags","executable":false,"blocked":true,"requires_confirmation":true,
           "summary":"批量写入点表预检未通过，共 2 项错误","warnings":[],
           "errors":["变量「System_Time」为系统保留名，不允许写入",
                     "变量「S2」为系统保留名，不允许写入"],
           "impact":{"added":1,"names":["N1"],"total_requested":1,"updated":0}})"},
      {"a formula on a system tag passes; update in place, then append",
       R"([{"name":"D1","kind":"calc","data_type":"bool",)"
       R"("expression":"System_Ch_default_sim_Online"},)"
       R"({"name":" T2 ","desc":"改"}])",
       R"({"plan_id":"<id>","action":"upsert_tags","executable":true,"blocked":false,
           "requires_confirmation":true,
           "summary":"将写入 2 个变量（新增 1、更新 1），全部通过协议地址与计算点校验",
           "warnings":[],"errors":[],
           "impact":{"added":1,"names":["D1","T2"],"total_requested":2,"updated":1},
           "expires_in_sec":86400})"},
  };
  // The lines are declared outside the loop because the checks after it read those of the last
  // row. The accepted row therefore has to stay last; last_id_ points to its plan as well.
  std::vector<std::string> lines;
  for (const Row& row : rows) {
    core_json::Value got = answer(fmt::format(R"({{"action":"upsert_tags","tags":{}}})", row.tags));
    lines = take_changes(got);
    EXPECT_ANSWER(got, parsed(row.want)) << row.what;
  }
  // The last row: the new tag, then what it sets away from a blank row.
  for (const char* line : {"变量「D1」：（无） → 新增", "变量「D1」表达式：System_Ch_default_sim_Online"})
    EXPECT_TRUE(has_line(lines, line)) << line;
  // Only the start is compared, because the line goes on with the old description, which comes
  // from the shared tag helper.
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) { return l.starts_with("变量「T2」描述："); }));
  const auto kept = stored(last_id_);
  ASSERT_TRUE(kept);
  // The plan holds just the two requested tags in request order, not the whole table. std::get
  // would throw on another kind of action.
  const auto& tags = std::get<mp::UpsertTags>(*kept).tags;
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[1].name, "T2");
  EXPECT_EQ(tags[1].desc, "改");
}

// ---------------------------------------------------------------- channels

// "modbus" drives modbus_tcp and needs a `host`.
void install_modbus(quarn_plugins::host::PluginHost& host) {
  quarn_plugins::host::DriverSpec spec;
  spec.protocol = "modbus_tcp";
  spec.probe = "probe";
  spec.read = "read";
  spec.protocol_meta.protocol = "modbus_tcp";
  spec.protocol_meta.display_name = "Modbus TCP";
  // A required parameter is what makes the driver's metadata matter: a channel of this protocol is
  // expected to bring a host.
  quarn_core::channel::ProtocolParamSpec param;
  param.key = "host";
  param.label = "主机";
  param.required = true;
  spec.protocol_meta.conn_params = {param};
  // The record goes straight into the host's table, so no plugin directory is needed on disk. Its
  // id, "modbus", is what a channel has to give as plugin_id.
  host.records().install(quarn_plugins::host::InstalledPlugin{
      "modbus", "Modbus", std::nullopt, quarn_plugins::host::InstalledPlugin::Manifest{spec}});
}

class ChannelPreview : public Preview {};

TEST_F(ChannelPreview, UpsertChannel) {
  channels({sim_channel("ch1", "一号")});
  // The id is trimmed before it is looked up, so " ch1 " finds the existing channel. The answer is
  // then an update, and both the impact and the stored plan show the clean id.
  const core_json::Value update = answer(
      R"({"action":"upsert_channel","channel":{"id":" ch1 ","name":"一号改","kind":"sim"}})");
  const auto& o = update.as_object();
  EXPECT_EQ(o.find("summary")->as_string(),
            "将增量更新通信通道 「一号改」(ch1)（仅重置本通道，不影响其他通道）");
  const auto& impact = o.find("impact")->as_object();
  EXPECT_EQ(*impact.find("is_update"), core_json::Value(true));
  EXPECT_EQ(*impact.find("incremental_reload"), core_json::Value(true));
  EXPECT_EQ(impact.find("channel")->as_object().find("id")->as_string(), "ch1");
  core_json::Value renamed = update;
  EXPECT_TRUE(has_line(take_changes(renamed), "名称：一号 → 一号改")) << pretty(update);
  const auto kept = stored(last_id_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::get<mp::UpsertChannel>(*kept).channel.id, "ch1");

  // With an empty name the id serves as the label, so "ch2" appears twice in the summary.
  const core_json::Value fresh = answer(
      R"({"action":"upsert_channel","channel":{"id":"ch2","name":"","kind":"sim","protocol":"sim"}})");
  EXPECT_EQ(fresh.as_object().find("summary")->as_string(),
            "将新增通信通道 「ch2」(ch2)（协议 sim，只读模式）");

  // A driver channel without its plugin: not normalised, so the request's id labels it.
  const core_json::Value refused = answer(
      R"({"action":"upsert_channel","channel":{"id":"plc1","kind":"plugin_driver","protocol":"modbus_tcp"}})");
  // The request gives no poll interval, timeout or params, so the values shown in the impact are
  // the defaults filled in when it was read.
  EXPECT_ANSWER(refused, parsed(R"({"action":"upsert_channel","executable":false,"blocked":true,
      "requires_confirmation":true,"summary":"通信通道 「plc1」 预检未通过，共 1 项错误",
      "warnings":[],"errors":["驱动插件通道「plc1」缺少 plugin_id"],
      "impact":{"channel":{"id":"plc1","name":"","kind":"plugin_driver","protocol":"modbus_tcp",
                           "enabled":true,"default_poll_ms":2000,"timeout_ms":2500,"params":{}},
                "incremental_reload":true,"is_update":false}})"));

  // With its driver installed it is a new channel of that protocol.
  install_modbus(*state_->plugins);
  // This names both the plugin and the protocol it drives and supplies the required host, so the
  // channel that was refused before is now accepted.
  const core_json::Value driver = answer(
      R"({"action":"upsert_channel","channel":{"id":"plc1","name":"一号 PLC","kind":"plugin_driver",)"
      R"("plugin_id":"modbus","protocol":"modbus_tcp","params":{"host":"127.0.0.1"}}})");
  EXPECT_EQ(driver.as_object().find("summary")->as_string(),
            "将新增通信通道 「一号 PLC」(plc1)（协议 modbus_tcp，只读模式）")
      << pretty(driver);
  core_json::Value added = driver;
  const std::vector<std::string> lines = take_changes(added);
  for (const char* line : {"通道「plc1」：（无） → 新增", "名称：一号 PLC", "参数 host：127.0.0.1"})
    EXPECT_TRUE(has_line(lines, line)) << line << "\n" << pretty(driver);
}

TEST_F(ChannelPreview, DeleteChannel) {
  channels({sim_channel("ch1", "一号")});
  // The last remaining channel cannot be deleted, even though no tag is bound to it. The list of
  // bound tags is empty and the refusal rests on the count alone.
  EXPECT_ANSWER(answer(R"({"action":"delete_channel","id":"ch1"})"),
                parsed(R"({"action":"delete_channel","executable":false,"blocked":true,
                           "requires_confirmation":true,
                           "summary":"删除通信通道「ch1」被拦截：至少需保留 1 条通信通道，无法删除最后一条通道",
                           "warnings":[],"errors":["至少需保留 1 条通信通道，无法删除最后一条通道"],
                           "impact":{"bound_tags":[],"channel_id":"ch1","force":false}})"));

  // With a second channel in place, deleting ch1 no longer runs into the rule about the last one.
  channels({sim_channel("ch1", "一号"), sim_channel("ch2", "二号")});
  // A and B both count as bound to ch1, since blanks around a channel id are ignored. C belongs to
  // ch2 and D names no channel, which leaves two affected tags.
  project_.tags({tag_on("A", " ch1 "), tag_on("B", "ch1"), tag_on("C", "ch2"), tag_on("D")});
  core_json::Value forced = answer(R"({"action":"delete_channel","id":"ch1","force":true})");
  const std::vector<std::string> lines = take_changes(forced);
  // The size is checked first because the next lines read two entries by index. Here the order
  // matters, with the channel before its tags.
  ASSERT_GE(lines.size(), 2u) << pretty(forced);
  EXPECT_EQ(lines[0], "通道「ch1」：存在 → （删除）");
  EXPECT_EQ(lines[1], "2 个绑定变量的通道：ch1 → 默认通道");
  // With force the bound tags lead to a warning, not an error, and the plan can be carried out.
  // They fall back to the default channel.
  EXPECT_ANSWER(forced,
                parsed(R"({"plan_id":"<id>","action":"delete_channel","executable":true,
                           "blocked":false,"requires_confirmation":true,
                           "summary":"将删除通信通道「ch1」（其余通道不受影响）",
                           "warnings":["通道「ch1」下仍有 2 个显式绑定变量，删除后将退回默认通道"],
                           "errors":[],
                           "impact":{"bound_tags":["A","B"],"channel_id":"ch1","force":true},
                           "expires_in_sec":86400})"));
  EXPECT_EQ(stored(last_id_), mp::PersistedAction(mp::DeleteChannel{"ch1", true}));

  // Not in force and still bound: both errors, the first in the summary.
  project_.tags({tag_on("A", "old")});
  // Writing the tag table again replaced it, so only A is left and it names a channel that does
  // not exist. The checks go on after the unknown channel and also report the tag bound to it.
  EXPECT_ANSWER(answer(R"({"action":"delete_channel","id":"old"})"),
                parsed(R"({"action":"delete_channel","executable":false,"blocked":true,
                           "requires_confirmation":true,
                           "summary":"删除通信通道「old」被拦截：找不到通信通道「old」",
                           "warnings":[],
                           "errors":["找不到通信通道「old」",
                                     "通道「old」下仍有 1 个显式绑定变量，请先改绑或设置 force=true"],
                           "impact":{"bound_tags":["A"],"channel_id":"old","force":false}})"));
}

// ---------------------------------------------------------------- common rules

TEST_F(Preview, TwoPreviewsStoreTwoPlans) {
  // T2 is not used anywhere, so its deletion can be executed and each of the two requests yields a
  // plan.
  project_.tags({tag_on("T1"), tag_on("T2")});
  project_.history({});
  const std::string request = R"({"action":"delete_tag","name":"T2"})";
  answer(request);
  // The first id is copied now, because the next answer overwrites last_id_.
  const std::string first = last_id_;
  answer(request);
  // Equal requests are not merged: each preview gets an id of its own, and the earlier plan stays
  // valid beside the later one.
  EXPECT_NE(first, last_id_);
  EXPECT_TRUE(stored(first));
  EXPECT_TRUE(stored(last_id_));
  EXPECT_EQ(stored_count(), 2u);
}

TEST_F(Preview, AnUnwritablePlanFileLeavesThePlanExecutableWithAWarning) {
  project_.tags({tag_on("T1"), tag_on("T2")});
  project_.history({});
  // A plain file takes the place of the plan directory, so no plan file can be created beneath it.
  project_.raw("pending-plans", "not a folder");
  // The answer helper expects a plan file on disk and would fail here, so the test works on the
  // raw result.
  auto result = preview(R"({"action":"delete_tag","name":"T2"})");
  ASSERT_TRUE(result) << result.error().joined();
  EXPECT_TRUE(result->executable);
  // The plan is still handed out and held in memory. The failed write costs only its survival
  // across a restart, which is what the warning says.
  ASSERT_TRUE(result->plan_id);
  EXPECT_TRUE(stored(*result->plan_id));
  ASSERT_EQ(result->warnings.size(), 1u);
  const std::string& warning = result->warnings[0];
  EXPECT_TRUE(warning.starts_with("计划已生成，但未能保存到磁盘（")) << warning;
  EXPECT_TRUE(warning.ends_with("），服务重启后需重新生成")) << warning;
  // The start and the end of the text have been checked already. Being longer than the two joined
  // together means that the brackets hold some reason, whose wording depends on the system.
  EXPECT_GT(warning.size(), std::string_view("计划已生成，但未能保存到磁盘（），服务重启后需重新生成").size());
}

// The plugin actions reach the plugin API's previews; their failures come
// back unchanged and store nothing.
TEST_F(Preview, PluginActionsReachThePluginPreviews) {
  struct Row {
    const char* request;
    const char* error;
    quarn_core::ErrorKind kind;
  };
  // A relative path is rejected as invalid input, whereas an absolute path that does not exist is
  // reported as not found, with the system's reason attached. The last two actions fail alike on a
  // plugin that is not installed.
  const Row rows[] = {
      {R"({"action":"install_plugin","path":"/no/such/p"})",
       "找不到插件来源：/no/such/p: No such file or directory", quarn_core::ErrorKind::not_found},
      {R"({"action":"install_plugin","path":"p"})", "path 要写绝对路径（服务所在电脑上的路径）：p",
       quarn_core::ErrorKind::invalid_input},
      {R"({"action":"rollback_plugin","id":"p"})", "没有装插件「p」",
       quarn_core::ErrorKind::not_found},
      {R"({"action":"uninstall_plugin","id":"p"})", "没有装插件「p」",
       quarn_core::ErrorKind::not_found},
  };
  for (const Row& row : rows) {
    // These failures are errors and not blocked answers, so preview is called directly. The kind
    // is compared along with the text, since it must come through unchanged too.
    auto result = preview(row.request);
    ASSERT_FALSE(result) << row.request;
    EXPECT_EQ(result.error().joined(), row.error);
    EXPECT_EQ(result.error().kind(), row.kind) << row.request;
  }
  // Checked once after all rows: a plan stored by any one of them would show in the count or leave
  // the directory behind.
  EXPECT_EQ(stored_count(), 0u);
  EXPECT_FALSE(fs::exists(plans_dir()));
}

}  // namespace
