// The screen delete check and the screen delete through the real router and
// real project files: what the check reports and in which order, what a
// delete removes with and without cleanup, the refusals that must leave the
// screen in place, the backup (a failed one only warns) and marker rules,
// where the lock is held, and that a delete stopped at any step leaves the
// whole screen or none.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/screen/screen_json.hpp"
#include "server/support/screen_api_fixture.hpp"
#include "server/app/build_app.hpp"
#include "server/changes/screen_delete.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/project/screens.hpp"
#include "core/async/async_semaphore.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/screen_state.hpp"
#include "server/runtime/tick_recorder.hpp"
#include "server/logging/init.hpp"
#include "support/log_capture.hpp"
#include "support/app/fake_delete_backup.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::changes::DeleteStep;
using halvane_test::ProjectDir;
using halvane_test::ScreenApi;
using halvane_test::ScreenBuilder;
using quarn_core::screen::Screen;

// Works on its own copy of the screen and returns it, so it can wrap a builder expression
// directly. Units are matched by id: a pair naming an unknown unit changes nothing, and if two
// pairs name the same unit the later one wins.
Screen with_links(Screen s, const std::vector<std::pair<std::string, std::string>>& targets) {
  for (auto& unit : s.units) {
    for (const auto& [unit_id, target] : targets) {
      if (unit.id == unit_id) unit.target_screen_id = target;
    }
  }
  return s;
}

// The unit is "p-1" for all equipment made here, whichever screen is given, so tests tell
// equipment apart by its id and its screen.
quarn_core::oee::EquipmentOeeConfig equipment(std::string id, std::string screen_id,
                                              std::string name) {
  quarn_core::oee::EquipmentOeeConfig e;
  e.id = std::move(id);
  e.screen_id = std::move(screen_id);
  e.unit_id = "p-1";
  e.device_name = std::move(name);
  return e;
}

// Adds to the plain rule the screen it belongs to, which is the field the check and the clean-up
// are tested on.
quarn_core::alarm::AlarmRule rule(std::string id, std::string tag, std::string screen_id) {
  auto r = halvane_test::rule_on(std::move(id), std::move(tag));
  r.device_screen_id = std::move(screen_id);
  return r;
}

// "main" with tags bound twice, padded and blank; "a-child" below it with two
// drill-downs to it; "b-other" with one; rules and equipment on both sides.
void write_linked_project(const ProjectDir& project) {
  // The points of the two units are "t1", " t1 ", "" and "t3", which makes a point_count of 4. The
  // status tags below add " t2 " and another "t1". Trimmed, without the blank one and without
  // repeats, t1, t2 and t3 remain, so used_tag_count is 3.
  Screen main = ScreenBuilder("main", "主画面")
                    .unit("p-1", "泵", {"t1", " t1 ", ""})
                    .unit("p-2", "阀", {"t3"})
                    .build();
  main.units[0].status_tag = " t2 ";
  main.units[1].status_tag = "t1";
  main.units[1].target_screen_id = "main";  // its own link is no reference from another screen
  project.screen(main);
  // Of the three links u1 and u3 lead to "main" and u2 leads elsewhere. The screen is also a child
  // of "main", so it refers to it in three places and still has to count as one cleaned screen.
  project.screen(with_links(ScreenBuilder("a-child", "子画面")
                                .parent("main")
                                .unit("u1", "一号", {"c1"})
                                .unit("u2", "二号")
                                .unit("u3", "三号")
                                .build(),
                            {{"u1", "main"}, {"u2", "b-other"}, {"u3", "main"}}));
  // Its parent "x" is not among the screens, and its single link leads to "main". A clean-up must
  // take the link and leave the parent alone.
  project.screen(with_links(ScreenBuilder("b-other", "其他").parent("x").unit("v1", "甲").build(),
                            {{"v1", "main"}}));
  // "r2" watches t3, a tag that "main" uses too, but it is bound to "b-other". It must neither be
  // reported nor removed along with "main", so the screen a rule is bound to decides, not its tag.
  project.alarms({rule("r1", "t1", "main"), rule("r2", "t3", "b-other")});
  quarn_core::oee::OeeProjectConfig oee;
  oee.equipments = {equipment("e1", "main", "一号泵"), equipment("e2", "a-child", "二号泵")};
  project.oee(oee);
}

// A backup stand-in that writes a package file and counts its calls.
struct FakeBackup {
  // The counter is shared, so the copy of the pointer inside the installed function and the test
  // see the same number. It also keeps that function valid after a temporary FakeBackup is gone.
  // It is atomic because the delete may run on the server's thread while the test reads it.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  // The tests here call this before api.start(), so the state is not changed under a running
  // server. The lambda captures the counter pointer and not this object.
  void install(ScreenApi& api) const {
    api.state->delete_backup = halvane_test::backup_by([calls = calls](
                                 const fs::path& data_dir) -> quarn_core::Result<std::string> {
      ++*calls;
      ProjectDir(data_dir).raw("backups/project-20240506-070809-manual.quarn.zip", "zip");
      return "project-20240506-070809-manual.quarn.zip";
    });
  }
};

// Every regular file below `root` with its bytes.
TEST(ScreenDeleteCheck, ReportsReferencesOfOtherScreensRulesAndEquipmentInLoadOrder) {
  ScreenApi api;
  write_linked_project(ProjectDir(api.dir.data_dir()));
  api.start();
  const auto r = api.get("/api/screens/main/delete-check");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The expected text fixes the order as well: a-child before b-other, and the units in the order
  // they have in their screen. Left out are u2, which links elsewhere, the link of "main" to
  // itself, rule r2 and equipment e2. "b-other" is not listed as a child, since its parent is "x".
  EXPECT_EQ(
      r.body,
      R"({"screen_id":"main","title":"主画面","unit_count":2,"point_count":4,"used_tag_count":3,)"
      R"("referenced_by_screens":[)"
      R"({"screen_id":"a-child","screen_title":"子画面","unit_id":"u1","unit_name":"一号"},)"
      R"({"screen_id":"a-child","screen_title":"子画面","unit_id":"u3","unit_name":"三号"},)"
      R"({"screen_id":"b-other","screen_title":"其他","unit_id":"v1","unit_name":"甲"}],)"
      R"("child_screens":[{"screen_id":"a-child","screen_title":"子画面"}],)"
      R"("alarm_rules":[{"id":"r1","name":"规则 r1","tag":"t1"}],)"
      R"("oee_equipments":[{"id":"e1","device_name":"一号泵"}]})");
}

TEST(ScreenDeleteCheck, UnreferencedMissingAndBrokenScreens) {
  ScreenApi api;
  ProjectDir project(api.dir.data_dir());
  // Three points with "t1" twice and one blank tag: the expected point_count is 3, since it counts
  // points, while used_tag_count is 1.
  project.screen(ScreenBuilder("lone", "独立").unit("P-1", "泵", {"t1", "t1", ""}).build());
  api.write_screen("broken", "{\"id\":\"broken\",");
  api.start();
  // The error text contains the full path of the file, which differs with every temporary folder,
  // so the expected body has to be built at run time.
  const std::string broken = (project.screen_file("broken")).string();
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      // Without an oee.json the configuration is seeded from the screens, so
      // the lone unit is monitored equipment.
      {"/api/screens/lone/delete-check", 200,
       R"({"screen_id":"lone","title":"独立","unit_count":1,"point_count":3,"used_tag_count":1,)"
       R"("referenced_by_screens":[],"child_screens":[],"alarm_rules":[],)"
       R"("oee_equipments":[{"id":"lone/P-1","device_name":"泵"}]})"},
      {"/api/screens/nope/delete-check", 404, R"({"error":"找不到画面：nope"})"},
      {"/api/screens/Pump/delete-check", 404, R"({"error":"找不到画面：Pump"})"},
      {"/api/screens/%20lone%20/delete-check", 200, ""},  // padding trimmed for the look-up
      {"/api/screens/broken/delete-check", 500,
       "{\"error\":\"解析画面 JSON 失败：" + broken + "\"}"},
  };
  for (const Case& c : cases) {
    const auto r = api.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << r.body;
    // An empty expected body means that only the status is compared, as for the padded id, whose
    // full reply is already covered by the first case.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  // The check changed no screen.
  EXPECT_TRUE(fs::exists(project.screen_file("lone")));
}

TEST(ScreenDelete, WithoutCleanupRemovesOnlyTheFolderAndAnswers404Afterwards) {
  ScreenApi api;
  ProjectDir project(api.dir.data_dir());
  write_linked_project(project);
  // A file in a subfolder of the screen, so that removing screen.json and then an empty folder
  // would not be enough: the whole tree has to go.
  project.raw("project/screens/main/backups/screen-1.json", "{}");
  FakeBackup backup;
  backup.install(api);
  // The live state the delete forgets once it is done.
  {
    // Indexing creates the two entries, so there is something to forget, and "b-other" is the
    // control that must survive. The scope releases the lock before the server starts and needs
    // it.
    auto live = api.state->runtime->live.lock();
    (*live)["main"];
    (*live)["b-other"];
  }
  // Taken before the delete and compared byte for byte afterwards. Without clean-up the dangling
  // references stay exactly as they were, even in formatting.
  const std::string alarms = ProjectDir::bytes(project.file("alarms.json"));
  const std::string oee = ProjectDir::bytes(project.file("oee.json"));
  const std::string child = ProjectDir::bytes(project.screen_file("a-child"));
  api.start();

  // The query key "other" is unknown to the delete and must be ignored, not refused. As
  // cleanup_related is absent, the three clean-up counts are 0.
  const auto r = api.request("DELETE", "/api/screens/main?other=1");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"deleted_id":"main","title":"主画面",)"
                    R"("backup_snapshot":"project-20240506-070809-manual.quarn.zip",)"
                    R"("removed_alarm_rules":0,"removed_oee_equipments":0,)"
                    R"("cleaned_screen_refs":0})");
  EXPECT_FALSE(fs::exists(project.project() / "screens/main"));
  EXPECT_EQ(ProjectDir::bytes(project.file("alarms.json")), alarms);
  EXPECT_EQ(ProjectDir::bytes(project.file("oee.json")), oee);
  EXPECT_EQ(ProjectDir::bytes(project.screen_file("a-child")), child);
  EXPECT_EQ(api.state->runtime->live.lock()->count("main"), 0u);
  EXPECT_EQ(api.state->runtime->live.lock()->count("b-other"), 1u);
  EXPECT_EQ(*backup.calls, 1);

  for (const std::string_view target : {"/api/screens/main", "/api/screens/main/delete-check"}) {
    EXPECT_EQ(api.get(target).status, 404u) << target;
  }
  // The second delete finds nothing, and the backup count must still be 1 after it: the screen is
  // looked up before the backup is made.
  const auto again = api.request("DELETE", "/api/screens/main");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, R"({"error":"找不到画面：main"})");
  EXPECT_EQ(*backup.calls, 1) << "no backup for a screen that is not there";
}

// Keeps the screen ids of every pass handed over, from the server's thread.
class PassRecorder final : public halvane::runtime::TickRecorder {
 public:
  // Copies the ids, because a span only refers to screens owned by the caller. The list is built
  // before the mutex is taken, so the lock covers nothing but the append.
  void record_tick(halvane::runtime::CollectRuntime& /*runtime*/, std::span<const Screen> screens,
                   std::vector<quarn_collect::realtime::ScreenLive>& /*snapshots*/,
                   const halvane::runtime::PassFiles& /*files*/) override {
    std::vector<std::string> ids;
    for (const Screen& s : screens) ids.push_back(s.id);
    const std::lock_guard lock(mutex_);
    passes_.push_back(std::move(ids));
  }
  // Required by the interface. An empty output is enough, as the test looks only at the passes.
  halvane::runtime::AlarmTickOutput evaluate_alarms(
      halvane::runtime::CollectRuntime& /*runtime*/,
      std::span<const quarn_core::tag_table::TagDef> /*tags*/,
      const halvane::runtime::AlarmRules* /*rules*/,
      std::optional<halvane::runtime::ScreensAndSnapshots> /*given*/) override {
    return {};
  }
  // Returns a copy made under the lock, so the caller can compare it while the server's thread may
  // still append.
  std::vector<std::vector<std::string>> passes() const {
    const std::lock_guard lock(mutex_);
    return passes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> passes_;
};

TEST(ScreenDelete, AnswersAfterOnePassOverTheRemainingScreens) {
  ScreenApi api;
  ProjectDir project(api.dir.data_dir());
  write_linked_project(project);
  FakeBackup backup;
  backup.install(api);
  const auto recorder = std::make_shared<PassRecorder>();
  // Set before the start, so that every pass the server makes goes through this recorder.
  api.state->runtime->recorder = recorder;
  api.start();

  const auto r = api.request("DELETE", "/api/screens/main");
  ASSERT_EQ(r.status, 200u) << r.body;
  // Read straight after the reply, without waiting, so the pass must have finished before the
  // answer was sent. A single pass with "main" missing also shows that it ran on the screens left
  // after the delete.
  EXPECT_EQ(recorder->passes(), (std::vector<std::vector<std::string>>{{"a-child", "b-other"}}));
  const auto refused = api.request("DELETE", "/api/screens/main");
  EXPECT_EQ(refused.status, 404u);
  EXPECT_EQ(recorder->passes().size(), 1u) << "a refused delete collects nothing";
}

TEST(ScreenDelete, CleanupDropsRulesEquipmentAndLinksAndCountsEachScreenOnce) {
  ScreenApi api;
  ProjectDir project(api.dir.data_dir());
  write_linked_project(project);
  FakeBackup{}.install(api);
  api.start();

  const auto r = api.request("DELETE", "/api/screens/main?cleanup_related=true");
  ASSERT_EQ(r.status, 200u) << r.body;
  // Two screens are counted although four references are cleaned: "a-child" loses its parent and
  // two links, "b-other" one link.
  EXPECT_NE(r.body.find(R"("removed_alarm_rules":1,"removed_oee_equipments":1,)"
                        R"("cleaned_screen_refs":2})"),
            std::string::npos)
      << r.body;

  // The files are loaded again from disk, so what is checked is what was saved and not what the
  // reply claims.
  auto rules = halvane::project::load_alarm_rules(api.dir.data_dir());
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].id, "r2");
  auto oee = halvane::project::load_oee_config(api.dir.data_dir());
  ASSERT_TRUE(oee.has_value());
  ASSERT_EQ(oee->equipments.size(), 1u);
  EXPECT_EQ(oee->equipments[0].id, "e2");

  auto child = halvane::project::load_screen(api.dir.data_dir(), "a-child");
  ASSERT_TRUE(child.has_value());
  const Screen& c = *child;
  // The reference to the deleted parent is cleared, not replaced by another screen.
  EXPECT_FALSE(c.parent_screen_id.has_value());
  ASSERT_EQ(c.units.size(), 3u);
  EXPECT_FALSE(c.units[0].target_screen_id.has_value());
  EXPECT_EQ(c.units[0].name, "一号");  // the rest of the unit is kept
  EXPECT_EQ(c.units[0].points.size(), 1u);
  // A link to a screen that still exists must survive, although the same screen had two other
  // links removed.
  EXPECT_EQ(c.units[1].target_screen_id, "b-other");
  EXPECT_FALSE(c.units[2].target_screen_id.has_value());
  auto other = halvane::project::load_screen(api.dir.data_dir(), "b-other");
  ASSERT_TRUE(other.has_value());
  // The clean-up compares with the deleted id only. It does not look for other references that
  // lead nowhere, such as this parent "x".
  EXPECT_EQ(other->parent_screen_id, "x");
  EXPECT_FALSE(other->units[0].target_screen_id.has_value());
}

TEST(ScreenDelete, RefusalsLeaveTheScreenInPlaceWithoutBackup) {
  ScreenApi api;
  ProjectDir project(api.dir.data_dir());
  project.screen(ScreenBuilder("main", "主画面").build());
  api.write_screen("broken", "{\"id\":\"broken\",");
  FakeBackup backup;
  backup.install(api);
  api.start();
  struct Case {
    std::string target;
    unsigned status;
    std::string body_part;
  };
  // The first two cases fail while the query is read, before any screen is touched. The
  // undecodable screen gives 400 here, while the delete check answers 500 with the same text. Only
  // part of the body is compared, because the query errors carry more text around it.
  const Case cases[] = {
      {"/api/screens/main?cleanup_related=yes", 400, "provided string was not `true` or `false`"},
      {"/api/screens/main?cleanup_related=true&cleanup_related=false", 400,
       "duplicate field `cleanup_related`"},
      {"/api/screens/broken", 400,
       "{\"error\":\"解析画面 JSON 失败：" + project.screen_file("broken").string() + "\"}"},
      {"/api/screens/nope", 404, R"({"error":"找不到画面：nope"})"},
      {"/api/screens/Pump", 404, R"({"error":"找不到画面：Pump"})"},
  };
  for (const Case& c : cases) {
    const auto r = api.request("DELETE", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << r.body;
    EXPECT_NE(r.body.find(c.body_part), std::string::npos) << c.target << "\n" << r.body;
  }
  // Checked once after all cases, which is enough because a file deleted by any of them would
  // still be missing here, and the backup counter adds up over all of them.
  EXPECT_TRUE(fs::exists(project.screen_file("main")));
  EXPECT_TRUE(fs::exists(project.screen_file("broken")));
  EXPECT_EQ(*backup.calls, 0);
}

// References to "main" held by the other screens, the rules and the equipment.
std::size_t references_to_main(const fs::path& data_dir) {
  // Each comparison is a bool added as 0 or 1, and an optional without a value never equals
  // "main". Links that "main" has to itself are skipped, so the count does not depend on whether
  // that screen is still there. A part that fails to load adds nothing.
  std::size_t n = 0;
  if (auto screens = halvane::project::load_all_screens(data_dir)) {
    for (const Screen& s : *screens) {
      if (s.id == "main") continue;
      n += s.parent_screen_id == "main";
      for (const auto& u : s.units) n += u.target_screen_id == "main";
    }
  }
  if (auto rules = halvane::project::load_alarm_rules(data_dir)) {
    for (const auto& r : *rules) n += r.device_screen_id == "main";
  }
  if (auto oee = halvane::project::load_oee_config(data_dir)) {
    for (const auto& e : oee->equipments) n += e.screen_id == "main";
  }
  return n;
}

// A backup that cannot be written (the backup folder is a file) does not
// keep a screen from being deleted: the delete goes on, warns and reports no
// backup, with its clean-up as asked.
TEST(ScreenDelete, WithoutABackupGoesOnWithAWarning) {
  struct Case {
    const char* target;
    std::size_t references_left;
  };
  // The clean-up must not depend on the backup: without it all six references stay, with it none
  // does, and in both cases the backup has failed.
  const Case cases[] = {{"/api/screens/main", 6}, {"/api/screens/main?cleanup_related=true", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ScreenApi api;
    ProjectDir project(api.dir.data_dir());
    write_linked_project(project);
    // A regular file under the name of the backup folder makes creating that folder fail. No
    // FakeBackup is installed here, because the failure has to come from the real backup.
    project.raw("backups", "not a folder");
    api.start();
    // Attached after the start, so the single warning expected below has to come from the delete
    // and not from start-up.
    halvane_test::LogCapture log(halvane::logging::logger("halvane::plans"));
    const auto r = api.request("DELETE", c.target);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_NE(r.body.find(R"("backup_snapshot":null)"), std::string::npos) << r.body;
    // The backup's error with its causes (the system's text last).
    const std::vector<std::string> warned = log.messages(spdlog::level::warn);
    ASSERT_EQ(warned.size(), 1u);
    // Only the beginning is compared. What follows the last colon is the operating system's own
    // error text.
    EXPECT_TRUE(warned[0].starts_with("删除画面「main」前自动备份失败（继续执行删除）：创建备份目录失败：" +
                                      (api.dir.data_dir() / "backups").string() + ": "))
        << warned[0];
    EXPECT_EQ(api.get("/api/screens/main").status, 404u);
    EXPECT_EQ(references_to_main(api.dir.data_dir()), c.references_left);
    EXPECT_TRUE(fs::is_regular_file(api.dir.data_dir() / "backups"));
  }
}

TEST(ScreenDelete, SeededMarkerIsWrittenOnceAndKept) {
  struct Case {
    std::optional<std::string> marker_before;
    std::string marker_after;
  };
  // Without a marker the delete writes "1" and a line break. An existing marker keeps its own
  // text, so the delete must look for the file first and not simply write it.
  const Case cases[] = {{std::nullopt, "1\n"}, {"keep", "keep"}};
  for (const Case& c : cases) {
    ScreenApi api;
    ProjectDir project(api.dir.data_dir());
    // The only screen of the project, so the folder is left with no screen at all and the marker
    // remains as its only trace.
    project.screen(ScreenBuilder("last", "最后").build());
    if (c.marker_before) project.raw("project/screens/.seeded", *c.marker_before);
    FakeBackup{}.install(api);
    api.start();
    ASSERT_EQ(api.request("DELETE", "/api/screens/last").status, 200u);
    EXPECT_EQ(ProjectDir::bytes(project.project() / "screens/.seeded"), c.marker_after);
    // The marker lies among the screen folders, and the listing must neither report it as a screen
    // nor fail on it.
    auto left = halvane::project::list_screen_summaries(api.dir.data_dir());
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->empty());
  }
}

TEST(ScreenDelete, HoldsTheProjectLockForTheFileWorkOnly) {
  ScreenApi api;
  ProjectDir(api.dir.data_dir()).screen(ScreenBuilder("main", "主画面").build());
  // An optional, so that "the backup never ran" differs from "it ran without the lock". An empty
  // one does not equal true, and the check below fails in both cases. It is shared because the
  // function stored in the state keeps its own pointer.
  auto held_during_delete = std::make_shared<std::optional<bool>>();
  // The backup is the delete's first file step.
  api.state->delete_backup = halvane_test::backup_by([held_during_delete, lock = api.state->project_lock](
                               const fs::path& data_dir) -> quarn_core::Result<std::string> {
    *held_during_delete = !lock->try_lock().has_value();
    return data_dir.filename().string();
  });
  api.start();
  ASSERT_EQ(api.request("DELETE", "/api/screens/main").status, 200u);
  EXPECT_EQ(*held_during_delete, true);
  // Tried straight after the answer and without waiting, so the lock must already be free by the
  // time the client has its reply.
  EXPECT_TRUE(api.state->project_lock->try_lock().has_value()) << "released by the answer";
}

TEST(ScreenDelete, RemovingScreenStateForgetsOnlyThatScreen) {
  halvane::runtime::CollectRuntime rt;
  {
    // "main" is bumped twice and "other" once. After the removal the next bump gives 1 for "main",
    // which starts anew (it would be 3 otherwise), and 2 for "other", which goes on counting.
    auto store = rt.realtime.lock();
    for (const char* id : {"main", "main", "other"})
      quarn_collect::realtime::bump_counter(*store, id);
  }
  // Optionals, because the receivers can only be made while the live map is locked but are read
  // long after that scope has ended.
  std::optional<halvane::runtime::LiveReceiver> main_rx;
  std::optional<halvane::runtime::LiveReceiver> other_rx;
  {
    auto live = rt.live.lock();
    main_rx.emplace((*live)["main"].subscribe());
    other_rx.emplace((*live)["other"].subscribe());
  }
  rt.subscriptions.lock()->insert({{"main", 2}, {"other", 1}});
  // Called with none of the locks above still held: the scopes ended first, since the function has
  // to reach the same maps itself.
  halvane::runtime::remove_screen_state(rt, "main");
  {
    auto store = rt.realtime.lock();
    EXPECT_EQ(quarn_collect::realtime::bump_counter(*store, "main"), 1u);
    EXPECT_EQ(quarn_collect::realtime::bump_counter(*store, "other"), 2u);
  }
  // The channel goes, which ends the screen's sessions; their own releases
  // take the counts down.
  EXPECT_EQ(rt.live.lock()->count("main"), 0u);
  EXPECT_EQ(rt.live.lock()->count("other"), 1u);
  // The receiver outlives the channel it came from and must be told of the end. An empty result
  // would mean "nothing yet", which is exactly what the untouched screen's receiver gives two
  // checks below.
  const auto ended = main_rx->try_recv();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(std::holds_alternative<halvane::runtime::LiveEnded>(*ended));
  EXPECT_FALSE(other_rx->try_recv().has_value());
  // Copied out under the lock. "main" must keep its count of 2: if the removal erased it, the
  // releases that follow would count down from nothing.
  const auto subs = *rt.subscriptions.lock();
  EXPECT_EQ(subs, (std::map<std::string, std::uint64_t>{{"main", 2}, {"other", 1}}));
}

// A delete stopped after each of its steps (as a kill would stop it), with
// and without cleanup: the project holds either the whole screen, listed,
// or no screen with its references cleaned (they are cleaned before the
// screen goes), and after a restart no hidden folder is left.
TEST(ScreenDelete, StoppedAtAnyStepLeavesTheWholeScreenOrNone) {
  struct Case {
    std::optional<DeleteStep> stop_after;  // none: runs to the end
    bool screen_stays;
    bool references_cleaned;  // with cleanup
  };
  // The screen stays until the step that hides it, and the references are gone from the step
  // before. Stopping after references_cleaned is the one case where both hold: the screen is whole
  // while nothing leads to it any more.
  const Case cases[] = {
      {DeleteStep::backed_up, true, false}, {DeleteStep::references_cleaned, true, true},
      {DeleteStep::hidden, false, true},    {DeleteStep::removed, false, true},
      {std::nullopt, false, true},
  };
  for (const bool cleanup : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "cleanup " << cleanup << ", stop after "
                                        << (c.stop_after ? static_cast<int>(*c.stop_after) : -1));
      // A new project for each of the ten combinations, since every run changes the files it is
      // given.
      halvane_test::TempDir tmp;
      ProjectDir project(tmp.data_dir());
      write_linked_project(project);
      project.raw("project/screens/main/backups/screen-1.json", "{}");
      const fs::path main_folder = project.project() / "screens/main";
      // Taken before the delete, so that a screen that stays is compared with all its files and
      // contents, including the one in its backups folder, and not merely by its existence.
      const auto main_files = halvane_test::ProjectDir::files_below(main_folder);
      const auto state = halvane_test::make_app_state(tmp);
      halvane_test::ManualClock clock;
      std::vector<DeleteStep> ran;
      const halvane::changes::DeleteSteps steps{
          .make_backup = [](const fs::path& d) -> quarn_core::Result<std::string> {
            ProjectDir(d).raw("backups/p.quarn.zip", "zip");
            return "p.quarn.zip";
          },
          .clock = &clock,
          .after_step = [&](DeleteStep step) -> quarn_core::Status {
            // The step is noted before the decision, so the list includes the step at which the
            // run was stopped. An error returned here ends the delete at that point. An empty
            // stop_after equals no step, so such a run goes to its end.
            ran.push_back(step);
            if (step == c.stop_after) return quarn_core::fail("stopped");
            return {};
          },
      };
      auto result = halvane::changes::delete_screen_with_backup(*state, "main", cleanup, steps);
      EXPECT_EQ(result.has_value(), !c.stop_after) << ran.size();

      // Run twice with the same expectations, right after the stop and again after the leftovers
      // are removed: the project has to be consistent already without the restart, and the restart
      // must not change that.
      const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        auto listed = halvane::project::list_screen_summaries(tmp.data_dir());
        ASSERT_TRUE(listed) << listed.error().joined();
        const bool listed_main = std::any_of(listed->begin(), listed->end(),
                                             [](const auto& s) { return s.id == "main"; });
        EXPECT_EQ(listed_main, c.screen_stays);
        if (c.screen_stays)
          EXPECT_EQ(halvane_test::ProjectDir::files_below(main_folder), main_files);
        else
          EXPECT_FALSE(fs::exists(main_folder));
        // Two links of a-child, one of b-other, its child, one rule, one equipment.
        EXPECT_EQ(references_to_main(tmp.data_dir()), cleanup && c.references_cleaned ? 0u : 6u);
      };
      check("when stopped");
      // Stands for the restart without building the whole program. It matters most when the run
      // stopped after the hidden step, where the renamed folder is still on disk.
      halvane::project::remove_deleting_leftovers(tmp.data_dir());
      check("after the restart's clean-up");
      for (const auto& e : fs::directory_iterator(project.project() / "screens"))
        EXPECT_FALSE(e.path().filename().string().starts_with(".deleting-")) << e.path();
    }
  }
}

TEST(ScreenDelete, HiddenFolderIsNamedByIdAndNanosecondsAndNotListed) {
  halvane_test::TempDir tmp;
  ProjectDir project(tmp.data_dir());
  project.screen(ScreenBuilder("main", "主画面").build());
  project.screen(ScreenBuilder("other", "其他").build());
  const auto state = halvane_test::make_app_state(tmp);
  halvane_test::ManualClock clock;
  const halvane::changes::DeleteSteps steps{
      .make_backup = [](const fs::path&) -> quarn_core::Result<std::string> { return "p.zip"; },
      .clock = &clock,
      .after_step = [](DeleteStep step) -> quarn_core::Status {
        if (step == DeleteStep::hidden) return quarn_core::fail("stopped");
        return {};
      },
  };
  // The id is given with spaces around it, and the folder name expected below has none, so the id
  // must be trimmed before the name is built. Stopping after the hidden step keeps the folder from
  // being removed.
  ASSERT_FALSE(halvane::changes::delete_screen_with_backup(*state, " main ", false, steps));
  // The manual clock stands still unless it is advanced, so reading it after the delete gives the
  // same nanoseconds the delete used for the name.
  const fs::path hidden =
      project.project() / "screens" / (".deleting-main-" + std::to_string(clock.now_ns()));
  EXPECT_TRUE(fs::is_regular_file(hidden / "screen.json"));
  auto listed = halvane::project::list_screen_summaries(tmp.data_dir());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, "other");
  // The plain listing, a new summary cache and the loading of whole screens all read the folder.
  // Each must pass over the hidden one, although it still contains a valid screen.json.
  auto cached = halvane::project::ScreenSummaryCache().list(tmp.data_dir());
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *listed);
  auto all = halvane::project::load_all_screens(tmp.data_dir());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

// The start-up removes what a stopped delete left under the hidden name,
// and nothing else.
TEST(ScreenDelete, StartUpRemovesLeftoverHiddenFolders) {
  halvane_test::TempDir tmp;
  ProjectDir project(tmp.data_dir());
  project.screen(ScreenBuilder("kept", "留").build());
  // Two leftovers of the same id in the usual form, one of them in a subfolder, and below a folder
  // with a very short number: the prefix alone marks a leftover, and it is removed with everything
  // in it.
  project.raw("project/screens/.deleting-main-1767225600000000000/screen.json", "{}");
  project.raw("project/screens/.deleting-main-1767225600000000000/backups/a.json", "{}");
  project.raw("project/screens/.deleting-x-1/screen.json", "{}");
  project.raw("project/screens/.seeded", "1\n");
  halvane_test::ManualClock clock;
  halvane::runtime::AppSetup setup;
  // The setup keeps a pointer to the clock, so the clock is declared before the app and outlives
  // it.
  setup.clock = &clock;
  // Building the app is enough to trigger the removal; no request is sent. Port 0 leaves the
  // choice of a free port to the system, so parallel runs do not collide.
  auto app = halvane::runtime::build_app(
      tmp.data_dir(), *quarn_core::net::SocketAddress::parse("127.0.0.1:0"), "console", setup, {});
  ASSERT_TRUE(app) << app.error().joined();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(project.project() / "screens"))
    left.push_back(e.path().filename().string());
  // The order in which a directory is iterated is unspecified. Once sorted, ".seeded" comes first
  // because the dot is lower than any letter.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".seeded", "kept"}));
}

}  // namespace
