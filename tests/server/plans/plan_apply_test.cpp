// Applying stored change plans over a real project folder: the frame (one
// take per plan, the trimmed id, plans of an earlier run), every kind's
// answer, files and refreshes, the second checks that refuse a plan after the
// project changed (writing and refreshing nothing), the project lock shared
// with other editors, a screen saved before a failed tag sync, an unreadable
// side file in a rename, ids that could leave the screens folder, and one run
// per refresh kind against the real runtime.

#include "server/changes/channel_changes.hpp"
#include "server/changes/refresh.hpp"
#include "server/plans/apply_plan.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/channel/config.hpp"
#include "core/json/reader.hpp"
#include "core/record/read.hpp"
#include "core/record/write.hpp"
#include "core/screen/screen_json.hpp"
#include "core/tag_table/tag_def.hpp"
#include "design/topology/check_topology.hpp"
#include "server/plans/plan_store.hpp"
#include "server/changes/screen_delete.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "server/project/symbol_misses.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "server/runtime/apply_collect_config.hpp"
#include "core/async/async_semaphore.hpp"
#include "server/runtime/collect_config.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "support/app/fake_delete_backup.hpp"
#include "support/app/make_app_state.hpp"
#include "support/app/recording_refresh.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"
#include "support/text_cases.hpp"

namespace {

namespace fs = std::filesystem;
namespace core_json = quarn_core::json;
namespace mp = halvane::plans;
using halvane::runtime::CollectConfig;
using halvane_test::ProjectDir;
using halvane_test::ScreenBuilder;
using halvane_test::tag_named;
using quarn_core::Async;
using quarn_core::Result;
using quarn_core::channel::ChannelConfig;
using quarn_core::screen::Screen;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;

using Files = std::map<std::string, std::string>;

using halvane_test::parsed;

// Throws on text that does not parse, so a mistake in the test data stops the test here with the
// text in the message and does not turn up later as an odd refusal.
ChannelConfig channel(std::string_view text) {
  auto c = quarn_core::record::from_text<ChannelConfig>(text);
  if (!c) throw std::runtime_error("bad channel: " + std::string(text));
  return std::move(*c);
}

// A calculated tag whose expression names other tags. The tests use it to see a rename reach into
// formulas and a formula with an unknown name be refused.
TagDef calc_tag(std::string name, std::string expression) {
  TagDef t = tag_named(std::move(name));
  t.kind = TagKind::calc;
  t.expression = std::move(expression);
  return t;
}

// The channel id is kept exactly as given, padding included, because some rows bind tags to " pb "
// or "pb " to see whether the id is trimmed before it is compared.
TagDef on_channel(std::string name, std::string channel_id) {
  TagDef t = tag_named(std::move(name));
  t.channel_id = std::move(channel_id);
  return t;
}

// The bytes a saved screen file must hold: the serialiser's text plus a closing newline. The
// result is dereferenced unchecked, so this is meant for screens that can be written.
std::string screen_file_text(const Screen& s) {
  return *quarn_core::screen::write_screen_file(s) + "\n";
}

// Two pumps on one line with a tag each: sound topology and geometry.
Screen pump_screen(std::string id = "line", std::string title = "一号线") {
  Screen s = ScreenBuilder(std::move(id), std::move(title))
                 .unit("p-1", "1#泵", {"T1"})
                 .unit("p-2", "2#泵", {"T2"})
                 .build();
  // The ends must be the ids of the two units above. Tests also rely on the order of those units:
  // after a rename they read units[0].points[0] and expect the tag that was T1.
  quarn_core::screen::Link& link = s.links.emplace_back();
  link.from = "p-1";
  link.to = "p-2";
  return s;
}

// A portal of twelve cards: no topology finding, but the fourth row of cards
// runs off the canvas.
Screen overflowing_portal() {
  ScreenBuilder b("portal", "门户");
  for (int i = 0; i < 12; ++i) b.unit(fmt::format("u{}", i), fmt::format("站点{}", i));
  Screen s = b.build();
  s.archetype = "portal";
  return s;
}

// The order of the members matters. The state takes the address of clock and the folder of tmp,
// and recording is attached to the finished state. On destruction the order reverses, so the clock
// and the folder outlive the state that uses them.
struct Fixture {
  halvane_test::TempDir tmp;
  halvane_test::ManualClock clock;
  std::shared_ptr<halvane::AppState> state =
      halvane_test::make_app_state(tmp, {.clock = &clock});
  ProjectDir dir{tmp.data_dir()};
  // The refreshes in the order they ran.
  std::shared_ptr<halvane_test::RecordingRefresh> recording = halvane_test::record_refreshes(*state);
  // A reference into the recorder, which this struct keeps alive through its own pointer. It stays
  // valid even when a test puts another refresh into the state.
  std::vector<std::string>& calls = recording->calls;

  // The side files a loader would otherwise seed on first use, and so write
  // in the middle of an apply.
  Fixture() {
    dir.alarms({});
    dir.history({});
    dir.oee({});
  }

  // Stores the action as a pending plan and returns the id to apply it by. Nothing here checks the
  // action against the project, which is what lets the tests store plans that the apply must
  // refuse.
  std::string plan(mp::PersistedAction action, std::string_view label = {}) {
    // The kind word is read before the next line moves the action away.
    const std::string word(label.empty() ? mp::kind_word(action) : label);
    auto card = state->plans->create_card(word, mp::PlanAction(std::move(action)));
    if (!card) throw std::runtime_error(card.error().joined());
    return card->id;
  }

  // Blocks until the apply has finished, so the text behind the id only has to live as long as
  // this call.
  Result<mp::PlanApplyResult> apply(std::string_view id) {
    return halvane_test::run_awaitable(mp::apply_plan(*state, id));
  }

  // Puts collection settings in force the way the channel endpoints do.
  void use_channels(std::vector<std::string_view> channels) {
    CollectConfig c;
    for (auto text : channels) c.channels.push_back(channel(text));
    // This goes to the runtime directly and leaves nothing in calls: the channel delete test uses
    // it without clearing the list and still expects a single entry.
    auto applied =
        halvane_test::run_awaitable(halvane::runtime::apply_collect_config(*state, std::move(c)));
    if (!applied) throw std::runtime_error(applied.error().joined());
  }

  // Every file of the project folder with its bytes.
  [[nodiscard]] Files project_files() const {
    // A snapshot keyed by path relative to the project folder, so two of them can be compared with
    // ==. Folders are left out, which lets a test add blocking folders after the first snapshot
    // and still expect the second to be equal.
    Files out;
    // The iterator would throw on a folder that does not exist, so a project without one counts as
    // having no files.
    if (!fs::exists(dir.project())) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir.project()))
      if (e.is_regular_file())
        out[fs::relative(e.path(), dir.project()).string()] = ProjectDir::bytes(e.path());
    return out;
  }
};

// Two simulated channels that differ in id, name and seed, so that a test can tell which one was
// stored, kept or removed.
constexpr std::string_view kSimA = R"({"id":"pa","name":"A","kind":"sim","params":{"seed":1}})";
constexpr std::string_view kSimB = R"({"id":"pb","name":"B","kind":"sim","params":{"seed":2}})";

// ---------------------------------------------------------------------------
// The frame

TEST(ApplyPlanFrame, APlanRunsOnceAndARefusalConsumesItToo) {
  Fixture f;
  // pump_screen binds T1 and T2 but not UNUSED, so of the two deletes planned below one goes
  // through and the other is refused.
  f.dir.tags({tag_named("T1"), tag_named("UNUSED")});
  f.dir.screen(pump_screen());
  const std::string ok = f.plan(mp::DeleteTag{"UNUSED"});
  const std::string refused = f.plan(mp::DeleteTag{"T1"});

  ASSERT_TRUE(f.apply(ok));
  auto again = f.apply(ok);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), mp::kPlanExpired);
  // The kind is checked besides the text, so a caller can tell a used-up plan from other failures
  // without reading the message.
  EXPECT_EQ(again.error().kind(), quarn_core::ErrorKind::gone);

  auto first = f.apply(refused);
  ASSERT_FALSE(first);
  // The single reference is the point on pump p-1. The second check found it at apply time, as
  // storing the plan had not looked.
  EXPECT_EQ(first.error().message(), "二次检查发现变量「T1」现已被 1 处引用，已阻断删除");
  EXPECT_EQ(f.apply(refused).error().message(), mp::kPlanExpired);
  // The stored file goes along with the plan, so a later run reading the same folder cannot bring
  // a refused plan back.
  EXPECT_FALSE(fs::exists(f.tmp.data_dir() / "pending-plans" / (refused + ".json")));
}

TEST(ApplyPlanFrame, TheIdIsTrimmedAndUnknownIdsHaveExpired) {
  Fixture f;
  f.dir.tags({tag_named("UNUSED")});
  const std::string id = f.plan(mp::DeleteTag{"UNUSED"});
  // The id is stored bare and asked for with blanks, a tab and a newline around it. The answer
  // then carries the trimmed form.
  auto applied = f.apply(" \t" + id + " \n");
  ASSERT_TRUE(applied) << applied.error().joined();
  EXPECT_EQ(applied->plan_id, id);
  EXPECT_EQ(applied->action, "delete_tag");

  // An empty id, one that looks plausible but was not issued, one with path parts, and the id just
  // applied. They share one message, so the answer does not tell a used plan from an unknown one.
  for (std::string_view unknown : {"", "plan-000000-0001", "../pending-plans/x", id.c_str()}) {
    auto r = f.apply(unknown);
    ASSERT_FALSE(r) << unknown;
    EXPECT_EQ(r.error().message(), mp::kPlanExpired) << unknown;
  }
  // The single entry belongs to the successful apply, and the four refused ids added none.
  EXPECT_TRUE(f.calls == std::vector<std::string>{"collect_now"});
}

TEST(ApplyPlanFrame, APlanOfTheEarlierRunAppliesAfterARestart) {
  Fixture f;
  const Screen screen = pump_screen();
  const std::string id = f.plan(mp::SaveScreen{screen, false}, "save_screen");
  // The next run of the server: a new store over the same folder.
  f.state->plans = std::make_shared<mp::PlanStore>(f.tmp.data_dir() / "pending-plans", f.clock);
  f.state->plans->reload();

  auto applied = f.apply(id);
  ASSERT_TRUE(applied) << applied.error().joined();
  EXPECT_EQ(applied->summary, "已保存画面「一号线」(line)");
  // The screen went to disk inside the plan and came back, so equal bytes show that nothing was
  // lost on the way.
  EXPECT_EQ(ProjectDir::bytes(f.dir.screen_file("line")), screen_file_text(screen));
}

// ---------------------------------------------------------------------------
// Every kind: the answer, the files and the refreshes

struct KindRow {
  std::string name;
  // Prepares the project before the plan is stored. It may be empty, and what it records in calls
  // is cleared before the apply.
  std::function<void(Fixture&)> setup;
  // Called after setup, so an action can be built from the prepared fixture.
  std::function<mp::PersistedAction(Fixture&)> action;
  // Left empty, it tells the test to build the expected text from the backup name in the answer.
  std::string summary;
  // The details; where the value depends on the run, `details` fills it in.
  std::string details;
  std::vector<std::string> calls;
  // Runs after the apply and before the details are compared, and adds to the expected object what
  // cannot be written down in advance. A value copied from got compares equal by construction, so
  // a row that cares about such a value asserts on it separately.
  std::function<void(Fixture&, core_json::Value& expected, const core_json::Value& got)> details_from_run;
  // An optional look at the stored files once the answer has been checked.
  std::function<void(Fixture&)> files;
};

std::vector<KindRow> kind_rows() {
  return {
      {
          .name = "save_screen adds its new tags and counts its symbol misses",
          .setup = [](Fixture& f) { f.dir.tags({tag_named("T1")}); },
          .action = [](Fixture&) { return mp::SaveScreen{pump_screen(), true}; },
          .summary = "已保存画面「一号线」(line)",
          .details = R"({"backup":null,"screen_id":"line","synced_tags":1})",
          .calls = {"collect_now"},
          .details_from_run =
              [](Fixture& f, core_json::Value& want, const core_json::Value&) {
                auto& o = want.as_object();
                o.insert_or_assign("path", f.dir.screen_file("line").string());
                // The score is worked out again from the same screen, so this row checks the
                // reported number against the topology check itself.
                o.insert_or_assign("topology_score",
                                   quarn_design::topology::check_topology(pump_screen()).score);
                // The answer holds one total, while the stored records count per entry, so the
                // expected number is the sum over what the save left on disk.
                std::uint64_t misses = 0;
                for (const auto& r : halvane::project::load_symbol_misses(f.tmp.data_dir()))
                  misses += r.count;
                o.insert_or_assign("symbol_misses", misses);
              },
          .files =
              [](Fixture& f) {
                EXPECT_EQ(ProjectDir::bytes(f.dir.screen_file("line")),
                          screen_file_text(pump_screen()));
                // The screen binds T1 and T2 and the table had only T1. One tag is therefore
                // added, which is the synced_tags of 1 above, and it lands at index 1 because the
                // file is sorted by name.
                auto tags = halvane::project::load_tags(f.tmp.data_dir());
                ASSERT_TRUE(tags);
                ASSERT_EQ(tags->size(), 2u);
                EXPECT_EQ((*tags)[1].name, "T2");
              },
      },
      {
          .name = "save_screen over a saved screen names the copy of the previous file",
          .setup = [](Fixture& f) { f.dir.screen(ScreenBuilder("line", "旧").unit("p-1", "泵")); },
          .action = [](Fixture&) { return mp::SaveScreen{pump_screen(), false}; },
          .summary = "已保存画面「一号线」(line)",
          .details = R"({"screen_id":"line","synced_tags":0})",
          .calls = {"collect_now"},
          .details_from_run =
              [](Fixture& f, core_json::Value& want, const core_json::Value& got) {
                auto& o = want.as_object();
                const core_json::Value* backup = got.as_object().find("backup");
                ASSERT_TRUE(backup && backup->is_string());
                // The answer gives a bare file name, which has to be resolved against the backups
                // folder beside the screen's own file.
                EXPECT_TRUE(fs::is_regular_file(f.dir.screen_file("line").parent_path() /
                                                "backups" / backup->as_string()));
                o.insert_or_assign("backup", *backup);
                // These three are taken over from the answer, since the row before this one
                // computes them independently.
                for (const char* key : {"path", "symbol_misses", "topology_score"})
                  o.insert_or_assign(key, *got.as_object().find(key));
              },
          .files = {},
      },
      {
          .name = "patch_screen edits the stored screen",
          .setup = [](Fixture& f) { f.dir.screen(pump_screen()); },
          .action =
              [](Fixture&) {
                // The trailing false asks for no tag sync. That is why synced_tags is 0 although
                // this project has no table holding T1 and T2.
                return mp::PatchScreen{"line", {parsed(R"({"op":"set_meta","title":"二号线"})")},
                                       false};
              },
          .summary = "已完成对画面「二号线」(line) 的局部修改",
          .details = R"({"screen_id":"line","synced_tags":0})",
          .calls = {"collect_now"},
          .details_from_run =
              [](Fixture&, core_json::Value& want, const core_json::Value& got) {
                for (const char* key : {"backup", "path", "topology_score"})
                  want.as_object().insert_or_assign(key, *got.as_object().find(key));
                // The screen already existed, so the previous file has been copied and the backup
                // is a name and not null.
                EXPECT_TRUE(got.as_object().find("backup")->is_string());
                // A patch answers without this key, whereas a full save includes it.
                EXPECT_FALSE(got.as_object().contains("symbol_misses"));
              },
          .files =
              [](Fixture& f) {
                Screen want = pump_screen();
                want.title = "二号线";
                auto stored = halvane::project::load_screen(f.tmp.data_dir(), "line");
                ASSERT_TRUE(stored);
                EXPECT_EQ(stored->title, "二号线");
                // The title is the one thing the operation names, so the units must come through
                // with their points unchanged.
                EXPECT_EQ(stored->units, want.units);
              },
      },
      {
          .name = "delete_screen makes the real backup, cleans up and refreshes in order",
          .setup =
              [](Fixture& f) {
                f.dir.screen(pump_screen());
                // This screen has the deleted one as its parent. Clearing that link is the one
                // reference counted in cleaned_screen_refs.
                f.dir.screen(ScreenBuilder("other", "其他").parent("line").unit("o-1", "阀"));
                // The rule watches tag T1 and the expected removed_alarm_rules is 0, so deleting a
                // screen that shows the tag does not take the rule along.
                f.dir.alarms({halvane_test::rule_on("r1", "T1")});
              },
          .action = [](Fixture&) { return mp::DeleteScreen{"line", true}; },
          .summary = {},  // filled from the backup's name below
          .details =
              R"({"ok":true,"deleted_id":"line","title":"一号线","removed_alarm_rules":0,)"
              R"("removed_oee_equipments":0,"cleaned_screen_refs":1})",
          .calls = {"remove_screen_state line", "collect_now", "reevaluate_alarms"},
          .details_from_run =
              [](Fixture&, core_json::Value& want, const core_json::Value& got) {
                const core_json::Value* backup = got.as_object().find("backup_snapshot");
                // The name is new on each run, so it is copied into the expectation. It must be a
                // string, because the test later reads it as one to build the summary.
                ASSERT_TRUE(backup && backup->is_string());
                want.as_object().insert_or_assign("backup_snapshot", *backup);
              },
          .files =
              [](Fixture& f) {
                // The screen's whole folder has to go, not just the file in it.
                EXPECT_FALSE(fs::exists(f.dir.screen_file("line").parent_path()));
                auto other = halvane::project::load_screen(f.tmp.data_dir(), "other");
                ASSERT_TRUE(other);
                EXPECT_FALSE(other->parent_screen_id);
              },
      },
      {
          .name = "delete_screen whose backup fails goes on without one",
          .setup =
              [](Fixture& f) {
                f.dir.screen(pump_screen());
                // Puts a backup step that fails in place of the real one. The delete is expected
                // to carry on, with the same refreshes in the same order and a summary that
                // mentions no backup.
                f.state->delete_backup =
                    halvane_test::backup_by([](const fs::path&) -> Result<std::string> {
                      return quarn_core::fail("磁盘已满");
                    });
              },
          .action = [](Fixture&) { return mp::DeleteScreen{"line", true}; },
          .summary = "已安全删除监控画面「一号线」(line)",
          .details =
              R"({"ok":true,"deleted_id":"line","title":"一号线","removed_alarm_rules":0,)"
              R"("removed_oee_equipments":0,"cleaned_screen_refs":0})",
          .calls = {"remove_screen_state line", "collect_now", "reevaluate_alarms"},
          .details_from_run =
              [](Fixture&, core_json::Value& want, const core_json::Value& got) {
                const core_json::Value* backup = got.as_object().find("backup_snapshot");
                // The key stays in the answer with a null value, so a reader can see that a backup
                // was tried but does not exist.
                ASSERT_TRUE(backup && backup->is_null());
                want.as_object().insert_or_assign("backup_snapshot", *backup);
              },
          .files =
              [](Fixture& f) {
                EXPECT_FALSE(fs::exists(f.dir.screen_file("line").parent_path()));
              },
      },
      {
          .name = "auto_bind with a report that matches nothing still saves",
          .setup = [](Fixture& f) {
            // Both bound tags are in the table already and the report carries nothing but the
            // screen id, so there is nothing to bind and nothing to sync.
            f.dir.tags({tag_named("T1"), tag_named("T2")});
            f.dir.screen(pump_screen());
          },
          .action = [](Fixture&) { return mp::AutoBind{"line", {.screen_id = "line"}}; },
          .summary = "已为画面「一号线」(line) 自动绑定 0 个点位",
          .details = R"({"applied_bindings":0,"screen_id":"line","synced_tags":0})",
          .calls = {"collect_now"},
          .details_from_run =
              [](Fixture& f, core_json::Value& want, const core_json::Value& got) {
                want.as_object().insert_or_assign("path", f.dir.screen_file("line").string());
                want.as_object().insert_or_assign("backup", *got.as_object().find("backup"));
                // Even with no binding applied the save runs in full: it copies the previous file
                // and wakes the collection.
                EXPECT_TRUE(got.as_object().find("backup")->is_string());
              },
          .files =
              [](Fixture& f) {
                EXPECT_EQ(ProjectDir::bytes(f.dir.screen_file("line")),
                          screen_file_text(pump_screen()));
              },
      },
      {
          .name = "rename_tag rewrites screens, formulas, rules and history in one save",
          .setup =
              [](Fixture& f) {
                // T1 is used in five places: its table row, the formula of C1, the screen line,
                // rule r1 and group g1. The screen aside and rule r2 use T2 alone, which keeps
                // each touched count at 1.
                f.dir.tags({tag_named("T1"), tag_named("T2"), calc_tag("C1", "T1 * 2")});
                f.dir.screen(pump_screen());
                f.dir.screen(ScreenBuilder("aside", "旁路").unit("a-1", "阀", {"T2"}));
                f.dir.alarms({halvane_test::rule_on("r1", "T1"), halvane_test::rule_on("r2", "T2")});
                f.dir.history({halvane_test::group_named("g1", {"T1", "T2"})});
              },
          .action = [](Fixture&) { return mp::RenameTag{"T1", "FLOW_1"}; },
          .summary = "已将变量「T1」改名为「FLOW_1」，联动更新 1 张画面、1 条报警、1 个历史组、0 台 OEE 设备",
          .details = R"({"from":"T1","to":"FLOW_1","touched_alarms":1,"touched_history_groups":1,)"
                     R"("touched_oee_equipments":0,"touched_screens":["line"]})",
          .calls = {"collect_now"},
          .details_from_run = {},
          .files =
              [](Fixture& f) {
                const auto dd = f.tmp.data_dir();
                auto tags = halvane::project::load_tags(dd);
                ASSERT_TRUE(tags);
                std::vector<std::string> names;
                // Name and expression are joined into one string so that a single comparison
                // covers the order, the new name and the rewritten formula. For C1 it gives
                // "C1:FLOW_1 * 2", and a plain tag ends in a bare colon.
                for (const auto& t : *tags) names.push_back(t.name + ":" + t.expression);
                EXPECT_EQ(names, (std::vector<std::string>{"C1:FLOW_1 * 2", "FLOW_1:", "T2:"}));
                auto line = halvane::project::load_screen(dd, "line");
                ASSERT_TRUE(line);
                EXPECT_EQ(line->units[0].points[0].tag, "FLOW_1");
                EXPECT_EQ(halvane::project::load_alarm_rules(dd)->at(0).tag, "FLOW_1");
                // The new name takes the old one's position in the group, with T2 still after it.
                EXPECT_EQ(halvane::project::load_history_config(dd)->at(0).tags,
                          (std::vector<std::string>{"FLOW_1", "T2"}));
                // The screen the rename did not touch keeps its file and has no copy.
                EXPECT_EQ(ProjectDir::bytes(f.dir.screen_file("aside")),
                          screen_file_text(ScreenBuilder("aside", "旁路").unit("a-1", "阀", {"T2"})));
              },
      },
      {
          .name = "delete_tag removes every row of an unused name",
          .setup = [](Fixture& f) { f.dir.tags({tag_named("T1"), tag_named("OLD")}); },
          .action = [](Fixture&) { return mp::DeleteTag{"OLD"}; },
          .summary = "已安全删除未使用变量「OLD」",
          .details = R"({"deleted":"OLD"})",
          .calls = {"collect_now"},
          .details_from_run = {},
          .files =
              [](Fixture& f) {
                // Comparing with the serialised table of T1 alone shows both that OLD is gone and
                // that the remaining row was written back unchanged.
                EXPECT_EQ(ProjectDir::bytes(f.dir.file("tags.json")),
                          *quarn_core::tag_table::tags_document({tag_named("T1")}) + "\n");
              },
      },
      {
          .name = "upsert_alarm_rule replaces the rule of its id",
          .setup =
              [](Fixture& f) {
                f.dir.tags({tag_named("T1"), tag_named("T2")});
                f.dir.alarms({halvane_test::rule_on("r1", "T1"), halvane_test::rule_on("r2", "T2")});
              },
          .action =
              [](Fixture&) {
                // The rule keeps the id r1 but gets a new tag and name. T2 has to be in the table,
                // since the second check refuses a rule on an unknown tag.
                auto r = halvane_test::rule_on("r1", "T2");
                r.name = "改后";
                return mp::UpsertAlarmRule{r};
              },
          .summary = "已更新报警规则「改后」(r1)",
          .details = R"({"rule_id":"r1","updated":true})",
          .calls = {"reevaluate_alarms"},
          .details_from_run = {},
          .files =
              [](Fixture& f) {
                auto rules = halvane::project::load_alarm_rules(f.tmp.data_dir());
                ASSERT_TRUE(rules);
                // Still two rules, with the changed one at index 0, so it was replaced in its
                // place and not removed and appended.
                ASSERT_EQ(rules->size(), 2u);
                EXPECT_EQ((*rules)[0].name, "改后");
                EXPECT_EQ((*rules)[0].tag, "T2");
              },
      },
      {
          .name = "upsert_alarm_rule appends a rule of a new id",
          .setup =
              [](Fixture& f) {
                f.dir.tags({tag_named("T1")});
                f.dir.alarms({halvane_test::rule_on("r1", "T1")});
              },
          .action =
              [](Fixture&) {
                // No stored rule has the id r9, which is what makes this an addition: updated is
                // false and the summary says 新增.
                auto r = halvane_test::rule_on("r9", "T1");
                r.name = "新规则";
                return mp::UpsertAlarmRule{r};
              },
          .summary = "已新增报警规则「新规则」(r9)",
          .details = R"({"rule_id":"r9","updated":false})",
          .calls = {"reevaluate_alarms"},
          .details_from_run = {},
          .files =
              [](Fixture& f) {
                EXPECT_EQ(halvane::project::load_alarm_rules(f.tmp.data_dir())->size(), 2u);
              },
      },
      {
          .name = "upsert_channel keeps the implicit default channel it replaces in the list",
          .setup = {},
          .action = [](Fixture&) { return mp::UpsertChannel{channel(kSimB)}; },
          .summary = "已新增通信通道「B」(pb)",
          .details = R"({"total_channels":2})",
          .calls = {"apply_collect_config"},
          .details_from_run =
              [](Fixture&, core_json::Value& want, const core_json::Value&) {
                // The answer shows the channel in its normalized form, which is why the raw test
                // text is not compared directly.
                want.as_object().insert_or_assign(
                    "channel", quarn_core::record::to_value(*channel(kSimB).normalized()));
              },
          .files =
              [](Fixture& f) {
                auto stored = halvane::runtime::read_collect_config(
                    halvane::runtime::collect_config_path(f.tmp.data_dir()));
                ASSERT_TRUE(stored) << stored.error().joined();
                std::vector<std::string> ids;
                for (const auto& c : stored->channels) ids.push_back(c.id);
                // With no channels saved, default_sim is in force without being listed. Saving pb
                // alone would have dropped it, so it is written out ahead of pb, which gives the
                // total of 2.
                EXPECT_EQ(ids, (std::vector<std::string>{"default_sim", "pb"}));
              },
      },
      {
          .name = "delete_channel with force moves its tags to the default channel",
          .setup =
              [](Fixture& f) {
                f.use_channels({kSimA, kSimB});
                // T1 is bound with spaces around the id and must still be found. T2 sits on the
                // other channel and T3 on none, so these two must come through unchanged.
                f.dir.tags({on_channel("T1", " pb "), on_channel("T2", "pa"), tag_named("T3")});
              },
          .action = [](Fixture&) { return mp::DeleteChannel{"pb", true}; },
          .summary = "已删除通信通道「pb」",
          .details = R"({"deleted":"pb","remaining_channels":1})",
          .calls = {"apply_collect_config"},
          .details_from_run = {},
          .files =
              [](Fixture& f) {
                // The expected T1 is a plain tag_named with no channel set, so a forced delete
                // releases the tag by clearing its channel id, not by writing the default
                // channel's id into it.
                EXPECT_EQ(ProjectDir::bytes(f.dir.file("tags.json")),
                          *quarn_core::tag_table::tags_document(
                              {tag_named("T1"), on_channel("T2", "pa"), tag_named("T3")}) +
                              "\n");
                auto stored = halvane::runtime::read_collect_config(
                    halvane::runtime::collect_config_path(f.tmp.data_dir()));
                ASSERT_TRUE(stored);
                ASSERT_EQ(stored->channels.size(), 1u);
                EXPECT_EQ(stored->channels[0].id, "pa");
              },
      },
      {
          .name = "upsert_tags counts added and updated, drops system rows, wakes the loop first",
          .setup =
              [](Fixture& f) {
                // The system row is in the file beforehand but is not written back. Two rows plus
                // two new ones would be four, yet total_tags is 3.
                TagDef system = tag_named("System_Date");
                system.kind = TagKind::system;
                f.dir.tags({tag_named("T1"), system});
              },
          .action =
              [](Fixture&) {
                // T1 is in the table, so it counts as updated, while T2 and C1 count as added. The
                // formula of C1 needs T2, which arrives in the same batch.
                TagDef t1 = tag_named("T1");
                t1.desc = "新描述";
                return mp::UpsertTags{{t1, tag_named("T2"), calc_tag("C1", "T1 + T2")}};
              },
          .summary = "已写入 3 个点表变量（新增 2、更新 1）",
          .details = R"({"added":2,"total_tags":3,"updated":1})",
          .calls = {"notify_config_changed", "collect_now"},
          .details_from_run = {},
          .files =
              [](Fixture& f) {
                TagDef t1 = tag_named("T1");
                t1.desc = "新描述";
                // The batch was given as T1, T2, C1, and the file is expected in name order with
                // C1 first.
                EXPECT_EQ(ProjectDir::bytes(f.dir.file("tags.json")),
                          *quarn_core::tag_table::tags_document(
                              {calc_tag("C1", "T1 + T2"), t1, tag_named("T2")}) +
                              "\n");
              },
      },
  };
}

TEST(ApplyPlanKinds, EachKindAnswersWritesAndRefreshes) {
  for (const KindRow& row : kind_rows()) {
    SCOPED_TRACE(row.name);
    // A new fixture for every row, so no file, plan or recorded refresh carries over to the next.
    Fixture f;
    if (row.setup) row.setup(f);
    // Drops whatever the setup recorded, so the list compared below belongs to the apply alone.
    f.calls.clear();
    // Built after the setup and kept as a copy, because its kind word is still needed once the
    // plan has been consumed.
    const mp::PersistedAction action = row.action(f);
    const std::string id = f.plan(action);
    auto applied = f.apply(id);
    ASSERT_TRUE(applied) << applied.error().joined();
    EXPECT_TRUE(applied->ok);
    EXPECT_EQ(applied->plan_id, id);
    EXPECT_EQ(applied->action, mp::kind_word(action));
    core_json::Value want = parsed(row.details);
    // The row completes the expected object first, and then the whole object is compared, so an
    // extra or a missing key in the answer fails too.
    if (row.details_from_run) row.details_from_run(f, want, applied->details);
    EXPECT_EQ(applied->details, want) << quarn_core::record::to_compact(applied->details);
    // One row leaves the summary empty: the delete that makes a real backup, whose generated name
    // is part of the sentence.
    if (row.summary.empty()) {
      const auto& backup = applied->details.as_object().find("backup_snapshot")->as_string();
      EXPECT_EQ(applied->summary,
                fmt::format("已安全删除监控画面「一号线」(line)，已自动生成备份 {}", backup));
    } else {
      EXPECT_EQ(applied->summary, row.summary);
    }
    EXPECT_EQ(f.calls, row.calls);
    if (row.files) row.files(f);
  }
}

// ---------------------------------------------------------------------------
// Second checks: the project changed since the preview

struct RefusalRow {
  std::string name;
  // Puts the project straight into its changed state before the plan is stored. Storing does not
  // check the action, so this stands for a change made after the preview.
  std::function<void(Fixture&)> setup;
  std::function<mp::PersistedAction()> action;
  // The whole message, unless prefix is set because the remaining text is not spelled out in the
  // row.
  std::string message;
  bool prefix = false;  // the message only starts so
};

std::vector<RefusalRow> refusal_rows() {
  // The common starting point. T2 has one reference, the second pump's point, which gives the
  // count of 1 in the refused delete. T1 is named by a point and also by the formula of C1.
  const auto line_and_tags = [](Fixture& f) {
    f.dir.tags({tag_named("T1"), tag_named("T2"), calc_tag("C1", "T1 * 2")});
    f.dir.screen(pump_screen());
  };
  return {
      {"save_screen whose topology is sound but whose geometry is not", {},
       [] { return mp::SaveScreen{overflowing_portal(), true}; },
       "二次校验失败：画面拓扑或几何体检未通过"},
      {"patch_screen of a screen deleted since", [](Fixture& f) { f.dir.tags({tag_named("T1")}); },
       [] { return mp::PatchScreen{"line", {parsed(R"({"op":"set_meta","title":"x"})")}, false}; },
       "目标画面已不存在：line"},
      {"patch_screen whose edited id leaves the screens folder", line_and_tags,
       [] { return mp::PatchScreen{"../line", {parsed(R"({"op":"set_meta","title":"x"})")}, true}; },
       "目标画面已不存在：../line"},
      {"patch_screen with an op the engine refuses", line_and_tags,
       [] { return mp::PatchScreen{"line", {parsed(R"({"op":"set_zones","zones":1})")}, false}; },
       "ops[0] zones 必须是数组"},
      {"auto_bind of a screen deleted since", {},
       [] { return mp::AutoBind{"line", {.screen_id = "line"}}; }, "目标画面已不存在：line"},
      {"rename_tag whose new name was taken since", line_and_tags,
       [] { return mp::RenameTag{"T1", "T2"}; }, "目标变量名「T2」已存在"},
      {"rename_tag whose old name is gone", line_and_tags,
       [] { return mp::RenameTag{"T9", "T10"}; }, "变量「T9」已不存在"},
      {"rename_tag to a name that is no tag name", line_and_tags,
       [] { return mp::RenameTag{"T1", "T1-X"}; }, "新变量名「T1-X」格式无效", true},
      {"delete_tag of a tag referenced since", line_and_tags, [] { return mp::DeleteTag{"T2"}; },
       "二次检查发现变量「T2」现已被 1 处引用，已阻断删除"},
      {"delete_tag of a tag gone since", line_and_tags, [] { return mp::DeleteTag{"T9"}; },
       "变量「T9」已不存在"},
      {"upsert_alarm_rule whose tag was deleted since", line_and_tags,
       [] { return mp::UpsertAlarmRule{halvane_test::rule_on("r1", "T9")}; },
       "二次校验失败：监控变量「T9」不在点表中，请先在点表页创建", true},
      {"upsert_channel of a driver plugin that is not installed", {},
       [] {
         // The channel text itself parses, so the refusal has to come from the second check, which
         // cannot find the plugin "nope".
         return mp::UpsertChannel{channel(
             R"({"id":"px","name":"X","kind":"plugin_driver","protocol":"x","plugin_id":"nope"})")};
       },
       "二次校验失败：", true},
      {"delete_channel of the last channel in force", {},
       [] { return mp::DeleteChannel{"default_sim", true}; },
       "二次校验失败：通道「default_sim」不存在或是最后一条通道"},
      {"delete_channel of a channel gone since",
       [](Fixture& f) { f.use_channels({kSimA, kSimB}); },
       [] { return mp::DeleteChannel{"pc", false}; },
       "二次校验失败：通道「pc」不存在或是最后一条通道"},
      {"delete_channel without force while tags are bound",
       [](Fixture& f) {
         f.use_channels({kSimA, kSimB});
         // T1 carries a trailing space in its channel id and still counts, which with T2 makes the
         // 2 of the message. T3 is bound to the other channel and does not.
         f.dir.tags({on_channel("T1", "pb "), on_channel("T2", "pb"), on_channel("T3", "pa")});
       },
       [] { return mp::DeleteChannel{"pb", false}; }, "二次校验失败：通道「pb」下仍有 2 个绑定变量"},
      {"upsert_tags with a tag that breaks the rules", line_and_tags,
       [] {
         // T4 on its own would be accepted. One tag with an unknown channel is enough to refuse
         // the whole batch, and the message names that tag.
         TagDef bad = tag_named("T3");
         bad.channel_id = "nowhere";
         return mp::UpsertTags{{tag_named("T4"), bad}};
       },
       "二次校验失败：变量 'T3' 指定的通道「nowhere」不存在"},
      {"upsert_tags whose formulas no longer hold", line_and_tags,
       [] { return mp::UpsertTags{{calc_tag("C2", "GONE + 1")}}; }, "二次校验计算点失败：", true},
  };
}

TEST(ApplyPlanKinds, ARefusedSecondCheckWritesAndRefreshesNothing) {
  for (const RefusalRow& row : refusal_rows()) {
    SCOPED_TRACE(row.name);
    Fixture f;
    if (row.setup) row.setup(f);
    f.calls.clear();
    const std::string id = f.plan(row.action());
    // Taken after the setup and the plan, directly before the apply, so any difference found later
    // was made by the apply.
    const Files before = f.project_files();
    auto applied = f.apply(id);
    ASSERT_FALSE(applied);
    if (row.prefix)
      EXPECT_TRUE(applied.error().message().starts_with(row.message)) << applied.error().message();
    else
      EXPECT_EQ(applied.error().message(), row.message);
    // Contents and file names are both compared, so a stray new file or a backup copy would fail
    // this as much as a changed one.
    EXPECT_EQ(f.project_files(), before);
    EXPECT_TRUE(f.calls.empty());
    // A refusal uses the plan up, so trying again needs a new plan built against the project as it
    // now is.
    EXPECT_EQ(f.apply(id).error().message(), mp::kPlanExpired);
  }
}

// ---------------------------------------------------------------------------
// The project lock

TEST(ApplyPlanLocking, AnApplyWaitsForAnotherEditorAndSeesItsFile) {
  Fixture f;
  f.dir.screen(pump_screen());
  // The plan is stored while the old title is still in the file, and it patches the subtitle only.
  // If the apply worked from a copy read too early, it would write the old title back.
  const std::string id =
      f.plan(mp::PatchScreen{"line", {parsed(R"({"op":"set_meta","subtitle":"补丁"})")}, false});
  auto editor = [&]() -> Async<Result<mp::PlanApplyResult>> {
    // The guard lives until the coroutine ends, so it stays held across the next co_await and the
    // apply cannot get in between the lock and the write.
    auto guard = co_await f.state->project_lock->lock();
    // The write runs as blocking work while this coroutine is suspended, which gives the waiting
    // apply a chance to run with the lock still taken.
    co_await quarn_core::run_blocking([&] {
      Screen s = pump_screen();
      s.title = "编辑者改过";
      f.dir.screen(s);
    });
    // Both works need the same result type and the editor has no plan result to give, so it
    // returns a placeholder failure that the test does not look at.
    co_return quarn_core::fail("held");
  };
  std::vector<Async<Result<mp::PlanApplyResult>>> works;
  // The editor goes into the list ahead of the apply, so that it can take the lock first.
  works.push_back(editor());
  works.push_back(mp::apply_plan(*f.state, id));
  auto results = halvane_test::run_awaitables(std::move(works));
  ASSERT_TRUE(results[1]) << results[1].error().joined();
  EXPECT_EQ(results[1]->summary, "已完成对画面「编辑者改过」(line) 的局部修改");
  auto stored = halvane::project::load_screen(f.tmp.data_dir(), "line");
  ASSERT_TRUE(stored);
  // The editor's title and the plan's subtitle are both there, so the apply loaded the screen
  // after it got the lock and not before.
  EXPECT_EQ(stored->title, "编辑者改过");
  EXPECT_EQ(stored->subtitle, "补丁");
}

TEST(ApplyPlanLocking, TwoChannelAppliesStartedTogetherBothLand) {
  Fixture f;
  const std::string a = f.plan(mp::UpsertChannel{channel(kSimA)});
  const std::string b = f.plan(mp::UpsertChannel{channel(kSimB)});
  std::vector<Async<Result<mp::PlanApplyResult>>> works;
  works.push_back(mp::apply_plan(*f.state, a));
  works.push_back(mp::apply_plan(*f.state, b));
  auto results = halvane_test::run_awaitables(std::move(works));
  ASSERT_TRUE(results[0] && results[1]);
  // Which apply takes the lock first is up to the pool; the second sees the first's channel.
  std::set<std::uint64_t> totals;
  for (const auto& r : results) totals.insert(r->details.as_object().find("total_channels")->as_u64());
  // The default channel plus the first makes 2, and the second makes 3. Had both applies read the
  // same settings, both would answer 2 and one channel would be lost.
  EXPECT_EQ(totals, (std::set<std::uint64_t>{2u, 3u}));
  auto stored = halvane::runtime::read_collect_config(
      halvane::runtime::collect_config_path(f.tmp.data_dir()));
  ASSERT_TRUE(stored);
  std::set<std::string> ids;
  for (const auto& c : stored->channels) ids.insert(c.id);
  EXPECT_EQ(ids, (std::set<std::string>{"default_sim", "pa", "pb"}));
  // The set above would hide a channel stored twice, so the length of the list is checked
  // separately.
  EXPECT_EQ(stored->channels.size(), 3u);
}

TEST(ApplyPlanLocking, OfTwoAppliesOfOneIdExactlyOneRuns) {
  Fixture f;
  f.dir.tags({tag_named("OLD")});
  const std::string id = f.plan(mp::DeleteTag{"OLD"});
  std::vector<Async<Result<mp::PlanApplyResult>>> works;
  works.push_back(mp::apply_plan(*f.state, id));
  works.push_back(mp::apply_plan(*f.state, id));
  auto results = halvane_test::run_awaitables(std::move(works));
  // Either apply may win, so the two outcomes are added up as 0 or 1 and the sum must be exactly
  // 1.
  ASSERT_EQ(results[0].has_value() + results[1].has_value(), 1);
  const auto& failed = results[0] ? results[1] : results[0];
  EXPECT_EQ(failed.error().message(), mp::kPlanExpired);
  // One refresh in total: the apply that came too late did not trigger a second one.
  EXPECT_EQ(f.calls, std::vector<std::string>{"collect_now"});
}

// ---------------------------------------------------------------------------
// Partial success and unreadable side files

// Folders at the temporary and the staged names the next `count` writes of
// `target` would take, alone or in a commit, so each of them fails.
void block_writes(const fs::path& target, std::uint64_t count) {
  // With the counter at 40 and a count of 2, folders appear for 40 and 41, each with the endings
  // tmp and staged. Creating folders does not move the counter, so the range stays right for the
  // writes that follow. The caller picks a count large enough to cover writes to other files that
  // happen first.
  for (std::uint64_t ahead = 0; ahead < count; ++ahead)
    for (const char* suffix : {"tmp", "staged"})
      fs::create_directories(target.parent_path() /
                             fmt::format(".{}.{}.{}.{}", target.filename().string(), ::getpid(),
                                         quarn_core::fs::WRITE_COUNTER.load() + ahead, suffix));
}

TEST(ApplyPlanPartial, AScreenSavedBeforeAFailedTagSyncSaysSo) {
  Fixture f;
  f.dir.tags({tag_named("T1")});
  const Files tags_before{{"tags.json", ProjectDir::bytes(f.dir.file("tags.json"))}};
  const std::string id = f.plan(mp::SaveScreen{pump_screen(), true});
  // Done after the plan is stored and with room for 64 writes, since saving the screen uses up
  // numbers before the table is reached. The names contain tags.json, so the screen's own file is
  // not blocked.
  block_writes(f.dir.file("tags.json"), 64);

  auto applied = f.apply(id);
  ASSERT_FALSE(applied);
  const std::string& message = applied.error().message();
  // The message has to give both halves: the screen is on disk although the apply failed. Without
  // that, a user would take the screen for unsaved.
  EXPECT_TRUE(message.starts_with("画面「一号线」(line) 已保存，但同步新测点到点表失败：保存点表失败："))
      << message;
  EXPECT_EQ(ProjectDir::bytes(f.dir.screen_file("line")), screen_file_text(pump_screen()));
  EXPECT_EQ(ProjectDir::bytes(f.dir.file("tags.json")), tags_before.at("tags.json"));
  // An apply that ends in an error runs no refresh, even where one of its files has been written.
  EXPECT_TRUE(f.calls.empty());
  EXPECT_EQ(f.apply(id).error().message(), mp::kPlanExpired);
}

TEST(ApplyPlanPartial, ARenameLeavesAnUnreadableHistoryFileAsItIs) {
  Fixture f;
  f.dir.tags({tag_named("T1")});
  f.dir.screen(pump_screen());
  f.dir.alarms({halvane_test::rule_on("r1", "T1")});
  // Replaces the empty history file of the fixture with JSON that breaks off in the middle. It
  // mentions T1, so a plain text replacement would show up in the byte comparison below.
  const fs::path history = f.dir.raw("project/history.json", "{\"groups\": [T1");
  const std::string id = f.plan(mp::RenameTag{"T1", "FLOW_1"});

  auto applied = f.apply(id);
  ASSERT_TRUE(applied) << applied.error().joined();
  // The unreadable file counts as 0 history groups and does not stop the rename, while the screen
  // and the rule are counted as usual.
  EXPECT_EQ(applied->summary,
            "已将变量「T1」改名为「FLOW_1」，联动更新 1 张画面、1 条报警、0 个历史组、0 台 OEE 设备");
  // Writing a new history here would destroy what could still be recovered by hand, so the bytes
  // must be the same.
  EXPECT_EQ(ProjectDir::bytes(history), "{\"groups\": [T1");
  EXPECT_EQ(halvane::project::load_alarm_rules(f.tmp.data_dir())->at(0).tag, "FLOW_1");
  EXPECT_EQ(halvane::project::load_screen(f.tmp.data_dir(), "line")->units[0].points[0].tag,
            "FLOW_1");
}

TEST(ApplyPlanPartial, AFailedWriteOfTheRenameChangesNoFile) {
  Fixture f;
  f.dir.tags({tag_named("T1")});
  f.dir.screen(pump_screen());
  f.dir.alarms({halvane_test::rule_on("r1", "T1")});
  const std::string id = f.plan(mp::RenameTag{"T1", "FLOW_1"});
  // Taken before the blocking folders are made. The snapshot ignores folders, so it can still be
  // compared afterwards.
  const Files before = f.project_files();
  // Only the alarm file is blocked, while the table and the screen can be written. The rename must
  // therefore undo or hold back those writes when this one fails.
  block_writes(f.dir.file("alarms.json"), 64);

  auto applied = f.apply(id);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(),
            "保存 " + f.dir.file("alarms.json").string() + " 失败，已回滚本次修改");
  // Besides the old contents this also rules out leftover temporary files and screen copies from
  // the abandoned save.
  EXPECT_EQ(f.project_files(), before);
  EXPECT_TRUE(f.calls.empty());
}

// ---------------------------------------------------------------------------
// The real runtime, one plan per refresh kind

// A forced delete is one step: when the settings that drop the channel cannot
// be put in force, the tags it released are not kept either.
TEST(ChannelDeleteStep, AForcedDeleteWhoseApplyFailsKeepsTheTagsAsTheyWere) {
  Fixture f;
  f.use_channels({kSimA, kSimB});
  // T1 is the tag the forced delete would release. The other two are there to show that the table
  // as a whole stays as it was.
  f.dir.tags({on_channel("T1", "pb"), on_channel("T2", "pa"), tag_named("T3")});
  const Files before = f.project_files();
  // Makes the recorder answer the settings step with this error, so the delete fails after its
  // checks have passed and with the tags due to be released.
  f.recording->failing_apply = quarn_core::Error("保存采集配置失败：磁盘已满");

  halvane::changes::ChannelDeleteRequest asked{.id = "pb", .force = true};
  auto deleted =
      halvane_test::run_awaitable(halvane::changes::delete_channel(*f.state, std::move(asked)));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().joined(), "保存采集配置失败：磁盘已满");
  // The step was tried once, and no further refresh followed its failure.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"apply_collect_config"}));
  EXPECT_EQ(f.project_files(), before);
  std::vector<std::string> ids;
  // The settings in force are read from the runtime and not from the file, so pb is shown to be
  // still active there as well as on disk.
  for (const auto& c : halvane::runtime::collect_config(*f.state->runtime).effective_channels())
    ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"pa", "pb"}));
}

TEST(ApplyPlanRuntime, EachRefreshRunsAgainstTheRealRuntime) {
  Fixture f;
  // Swaps the recorder for the refresh that works on the runtime, using the state's own runtime
  // and data folder. From here on nothing reaches calls.
  f.state->refresh = halvane::changes::runtime_refresh(f.state->runtime, f.state->data_dir);
  f.dir.tags({tag_named("T1"), tag_named("T2")});
  f.dir.screen(ScreenBuilder("spare", "备用").unit("s-1", "泵", {"T1"}));
  // The plans run in this order against one project, so each sees the files and settings left by
  // those before it. The last one deletes the spare screen seeded above.
  const std::vector<mp::PersistedAction> plans = {
      mp::SaveScreen{pump_screen(), true},
      mp::UpsertAlarmRule{halvane_test::rule_on("r1", "T1")},
      mp::UpsertTags{{tag_named("T3")}},
      mp::UpsertChannel{channel(kSimA)},
      mp::DeleteScreen{"spare", false},
  };
  for (const auto& action : plans) {
    SCOPED_TRACE(std::string(mp::kind_word(action)));
    // The id is a temporary that lives to the end of this full expression. The apply also finishes
    // within it, so the view of the id stays valid throughout.
    auto applied = halvane_test::run_awaitable(mp::apply_plan(*f.state, f.plan(action)));
    ASSERT_TRUE(applied) << applied.error().joined();
  }
  // An empty list confirms that the recorder was really out of use, and that the checks below see
  // the work of the runtime's refresh.
  EXPECT_TRUE(f.calls.empty());
  const auto settings = halvane::runtime::collect_config(*f.state->runtime);
  // The implicit default channel comes first and pa second, so the new settings have reached the
  // runtime.
  ASSERT_EQ(settings.channels.size(), 2u);
  EXPECT_EQ(settings.channels[1].id, "pa");
  EXPECT_FALSE(fs::exists(f.dir.screen_file("spare")));
  // The lock is free again after every kind.
  EXPECT_TRUE(f.state->project_lock->try_lock().has_value());
}

TEST(ApplyPlanOutside, PluginPlansAnswerThatTheyAreNotBuiltAndFreeTheLock) {
  // An empty plan type is enough here, because the expected answer depends on the applier
  // installed below and not on the plan's content.
  struct PluginStub final : mp::PluginPlan {};
  Fixture f;
  // The plan layer's own null applier: the program installs the plugin API's.
  f.state->plugin_plans = mp::null_plugin_plan_applier();
  auto card = f.state->plans->create_card("install_plugin",
                                          mp::PlanAction(std::make_shared<const PluginStub>()));
  ASSERT_TRUE(card);
  auto applied = halvane_test::run_awaitable(mp::apply_plan(*f.state, card->id));
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().message().starts_with("此版本尚未提供")) << applied.error().message();
  // The error path has to release the lock too, or every later apply on this state would wait for
  // it.
  EXPECT_TRUE(f.state->project_lock->try_lock().has_value());
}

TEST(ApplyPlanOutside, APushSummaryNamesThePeersBackupWhenItSentOne) {
  // The peer's reply nests the backup's name under result, and the summary quotes it unchanged.
  const mp::PushApplied with{"二车间", "http://10.0.0.2:8080", nullptr,
                             parsed(R"({"result":{"preimport_snapshot":"pre-1.zip"}})")};
  EXPECT_EQ(mp::push_summary(with),
            "已下发到「二车间」（http://10.0.0.2:8080）；对方下发前的工程备份为 "
            "pre-1.zip，要撤销可在设置页下发弹窗里点撤销");
  // A reply without result, one whose name is a number and one that is an array and no object. In
  // each case the name is left blank and the rest of the sentence stays, since the push itself has
  // been applied.
  for (std::string_view reply : {R"({})", R"({"result":{"preimport_snapshot":7}})", R"([1])"}) {
    const mp::PushApplied without{"二车间", "http://10.0.0.2:8080", nullptr, parsed(reply)};
    EXPECT_EQ(mp::push_summary(without),
              "已下发到「二车间」（http://10.0.0.2:8080）；对方下发前的工程备份为 "
              "，要撤销可在设置页下发弹窗里点撤销")
        << reply;
  }
}

}  // namespace
