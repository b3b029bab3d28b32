// Saving screens with the project files in one step, and what a failure or a
// stop in the middle leaves.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/alarm/rule.hpp"
#include "core/history/group.hpp"
#include "core/oee/config.hpp"
#include "core/screen/screen_json.hpp"
#include "core/tag_table/tag_def.hpp"
#include "server/support/logging_support.hpp"
#include "server/support/project_fixture.hpp"
#include "server/project/project_commit.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "core/fs/write_file_atomic.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::project::save_screen_with_config;
using quarn_core::fs::WRITE_COUNTER;
using halvane_test::equipment_of;
using halvane_test::group_named;
using halvane_test::names_in;
using halvane_test::ProjectFixture;
using halvane_test::rule_on;
using halvane_test::ScreenBuilder;
using halvane_test::tag_named;
using quarn_core::oee::OeeProjectConfig;
using quarn_core::screen::Screen;

// The expected bytes of a saved screen, closing newline included. The result is dereferenced
// unchecked, so pass only screens that can be written.
std::string screen_file_text(const Screen& s) { return *quarn_core::screen::write_screen_file(s) + "\n"; }

// A folder standing at the staged name that the file write `ahead` of the
// next save takes (each file written draws the next counter value while the
// commit checks it): staging that file fails.
fs::path block_stage(const fs::path& target, std::uint64_t ahead) {
  // With the counter at 10 and `ahead` 2, the name carries 12: the first file takes 10, the second
  // 11 and the third meets this folder. Call it directly before the save, since any file written
  // through the counter in between shifts the numbers. The process id is part of the name, so the
  // save has to run in this same process.
  const fs::path staged =
      target.parent_path() / fmt::format(".{}.{}.{}.staged", target.filename().string(), ::getpid(),
                                         quarn_core::fs::WRITE_COUNTER.load() + ahead);
  fs::create_directories(staged);
  return staged;
}

TEST(SaveScreenWithConfig, WritesEveryFileSortedWithoutBackups) {
  ProjectFixture f;
  // An older s1 is already in place, so the save has to replace one screen and create the other.
  f.dir.screen(ScreenBuilder("s1", "旧").unit("u1", "泵"));
  const std::vector<Screen> screens = {ScreenBuilder("s1", "新").unit("u1", "泵"), ScreenBuilder("s2", "二").unit("u1", "泵")};
  OeeProjectConfig oee;
  oee.equipments = {equipment_of("s2", "u9"), equipment_of("s1", "u1")};
  // Tags, rules and groups are handed over in reverse, while the expected documents below list
  // them by name or id. The sorting is thus done by the save, and callers may pass any order.
  auto st =
      save_screen_with_config(f.data_dir(), screens, std::vector{tag_named("TB"), tag_named("TA")},
                              std::vector{rule_on("r2", "TA"), rule_on("r1", "TB")},
                              std::vector{group_named("g2"), group_named("g1")}, oee, f.summaries, f.clock);
  ASSERT_TRUE(st) << st.error().joined();

  EXPECT_EQ(f.dir.bytes(f.dir.screen_file("s1")), screen_file_text(screens[0]));
  EXPECT_EQ(f.dir.bytes(f.dir.screen_file("s2")), screen_file_text(screens[1]));
  // Replacing s1 leaves only the new file in its folder. A prototype import keeps the old file in
  // a backups folder; this way of saving does not.
  EXPECT_EQ(names_in(f.dir.screen_file("s1").parent_path()), std::set<std::string>{"screen.json"});
  EXPECT_EQ(f.dir.bytes(f.dir.file("tags.json")),
            *quarn_core::tag_table::tags_document({tag_named("TA"), tag_named("TB")}) + "\n");
  EXPECT_EQ(
      f.dir.bytes(f.dir.file("alarms.json")),
      *quarn_core::alarm::alarm_rules_document({rule_on("r1", "TB"), rule_on("r2", "TA")}) + "\n");
  EXPECT_EQ(
      f.dir.bytes(f.dir.file("history.json")),
      *quarn_core::history::history_groups_document({group_named("g1"), group_named("g2")}) + "\n");
  EXPECT_EQ(f.dir.bytes(f.dir.file("oee.json")), *quarn_core::oee::oee_document(oee) + "\n");
}

TEST(SaveScreenWithConfig, OnlyTheGivenFilesAreWritten) {
  ProjectFixture f;
  // An absent value leaves its file alone, and an empty list of screens does not even create the
  // screens folder. Only the one configuration given is written.
  auto st = save_screen_with_config(f.data_dir(), {}, std::nullopt, std::nullopt, std::nullopt,
                                    OeeProjectConfig{}, f.summaries, f.clock);
  ASSERT_TRUE(st) << st.error().joined();
  EXPECT_EQ(names_in(f.dir.project()), std::set<std::string>{"oee.json"});

  // An empty list is written as an empty array.
  ASSERT_TRUE(save_screen_with_config(f.data_dir(), {},
                                      std::vector<quarn_core::tag_table::TagDef>{}, std::nullopt,
                                      std::nullopt, std::nullopt, f.summaries, f.clock));
  EXPECT_EQ(f.dir.bytes(f.dir.file("tags.json")), "[]\n");
  EXPECT_EQ(names_in(f.dir.project()), (std::set<std::string>{"oee.json", "tags.json"}));
}

TEST(SaveScreenWithConfig, AFailedWriteChangesNoFile) {
  ProjectFixture f;
  // Deliberately not a screen: the bytes must come back exactly as they were, which a rewrite from
  // a parsed screen could not achieve.
  const fs::path s1 = f.dir.raw("project/screens/s1/screen.json", "old s1 bytes");
  const fs::path s2 = f.dir.screen_file("s2");
  const fs::path tags = f.dir.file("tags.json");
  // The files: s1, s2, then tags.json, whose staging fails.
  const fs::path blocked = block_stage(tags, 2);

  auto st = save_screen_with_config(
      f.data_dir(), {ScreenBuilder("s1", "新").unit("u1", "泵"), ScreenBuilder("s2", "二").unit("u1", "泵")},
      std::vector{tag_named("T1")}, std::nullopt, std::nullopt, std::nullopt, f.summaries, f.clock);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "保存 " + tags.string() + " 失败，已回滚本次修改");
  // The outer message names the file the user wanted to save, while the causes name the staged
  // path and the system's reason, here the folder that occupies it.
  EXPECT_EQ(st.error().causes(),
            (std::vector<std::string>{"写入暂存文件失败：" + blocked.string(), "File exists"}));
  EXPECT_EQ(f.dir.bytes(s1), "old s1 bytes");
  // This screen had been staged before the failure but had no earlier version, so undoing the
  // change means that no file exists at its path.
  EXPECT_FALSE(fs::exists(s2));
  EXPECT_FALSE(fs::exists(tags));
  // Nothing staged or journalled is left beside the files.
  EXPECT_EQ(names_in(f.dir.project()), (std::set<std::string>{"screens", blocked.filename().string()}));
  EXPECT_EQ(names_in(s1.parent_path()), std::set<std::string>{"screen.json"});
  EXPECT_TRUE(names_in(s2.parent_path()).empty());
  // A save that undoes its own work reports that through the returned error alone. The warnings
  // about an interrupted change belong to the settle step.
  EXPECT_TRUE(f.warnings().empty());
}

// A tag renamed with the rule and the screen naming it, stopped at every step
// of its commit as a kill would stop it: the settle at the next start leaves
// the three files all old or all new, so every reference names a tag that
// exists, and says which in one warning.
TEST(SaveScreenWithConfig, AStopAtAnyStepSettlesToOneSideOfTheRename) {
  using quarn_core::fs::CommitHooks;
  using quarn_core::fs::CommitStep;
  struct Stop {
    CommitStep step;
    // Counts the files of the change from 0. There are three, the screen, the tags and the alarms,
    // so staged 2 is the last file staged and applied 1 leaves one file still to be put in place.
    std::size_t index;
    const char* want;  // the tag's name after the settle
    const char* warning;  // how the settle's line starts, "" for none
  };
  // The switch divides the table: a stop before it is undone to OLD, a stop from it onwards is
  // completed to NEW. The first and last rows give no warning because nothing is left to settle,
  // either since no journal exists yet or since the change is already finished.
  const Stop stops[] = {
      {CommitStep::checked, 0, "OLD", ""},
      {CommitStep::journal_written, 0, "OLD", "上次中断的工程修改已撤销"},
      {CommitStep::staged, 0, "OLD", "上次中断的工程修改已撤销"},
      {CommitStep::staged, 2, "OLD", "上次中断的工程修改已撤销"},
      {CommitStep::switched, 0, "NEW", "上次中断的工程修改已补完"},
      {CommitStep::applied, 0, "NEW", "上次中断的工程修改已补完"},
      {CommitStep::applied, 1, "NEW", "上次中断的工程修改已补完"},
      {CommitStep::finished, 0, "NEW", ""},
  };
  for (const Stop& stop : stops) {
    SCOPED_TRACE(fmt::format("step {} index {}", static_cast<int>(stop.step), stop.index));
    ProjectFixture f;
    f.dir.screen(ScreenBuilder("s1").unit("u1", "泵", {"OLD"}));
    f.dir.tags({tag_named("OLD")});
    f.dir.alarms({rule_on("r1", "OLD")});
    // Failing from the hook stands in for the kill: the commit ends at that step and leaves its
    // files as they are for the settle. The hook holds a reference to the loop's entry and is used
    // only within this round.
    const CommitHooks kill{.after_step = [&](CommitStep step, std::size_t index) -> quarn_core::Status {
      if (step == stop.step && index == stop.index) return quarn_core::fail("killed");
      return {};
    }};
    auto st = save_screen_with_config(f.data_dir(), {ScreenBuilder("s1").unit("u1", "泵", {"NEW"})},
                                      std::vector{tag_named("NEW")}, std::vector{rule_on("r1", "NEW")},
                                      std::nullopt, std::nullopt, f.summaries, f.clock, kill);
    // The call reports failure even for the stop after the last step, where all files are already
    // new. A failed result from a stopped commit therefore does not tell which side the files are
    // on.
    ASSERT_FALSE(st);

    // Plays the part of the next start. It must succeed whichever step was reached, also when
    // there is nothing to do.
    ASSERT_TRUE(halvane::project::settle_project_commit(f.data_dir()));
    auto tags = halvane::project::load_tags(f.data_dir());
    auto rules = halvane::project::load_alarm_rules(f.data_dir());
    ASSERT_TRUE(tags && rules);
    ASSERT_EQ(tags->size(), 1u);
    EXPECT_EQ((*tags)[0].name, stop.want);
    ASSERT_EQ(rules->size(), 1u);
    EXPECT_EQ((*rules)[0].tag, stop.want);
    // The screen is compared as a whole file, so its reference to the tag has to sit on the same
    // side as the tag list and the rule.
    EXPECT_EQ(f.dir.bytes(f.dir.screen_file("s1")),
              screen_file_text(ScreenBuilder("s1").unit("u1", "泵", {stop.want})));
    const auto warnings = f.warnings();
    // Looks at the first character, because comparing the pointer with "" would compare addresses
    // and not text.
    if (*stop.warning == '\0') {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with(stop.warning)) << warnings[0];
      // The count covers all files of the change, not just those the settle still had to move: it
      // stays 3 when one or two had been applied already.
      EXPECT_NE(warnings[0].find("（3 个文件）"), std::string::npos) << warnings[0];
    }
    // Neither the journal nor a staged file may outlast the settle, whichever way it went.
    EXPECT_EQ(names_in(f.dir.project()), (std::set<std::string>{"alarms.json", "screens", "tags.json"}));
  }
}

// A change whose switch was made but not every rename: the next save settles
// it first, then makes its own.
TEST(SaveScreenWithConfig, AChangeLeftBehindIsCompletedBeforeTheNextSave) {
  using quarn_core::fs::CommitStep;
  ProjectFixture f;
  f.dir.tags({tag_named("OLD")});
  f.dir.alarms({rule_on("r1", "OLD")});
  const quarn_core::fs::CommitHooks kill{
      .after_step = [](CommitStep step, std::size_t) -> quarn_core::Status {
        // Stops right after the switch, before any file has been put in place, so the tags and
        // alarms on disk are still the old ones when the next save begins.
        if (step == CommitStep::switched) return quarn_core::fail("killed");
        return {};
      }};
  ASSERT_FALSE(save_screen_with_config(f.data_dir(), {}, std::vector{tag_named("NEW")},
                                       std::vector{rule_on("r1", "NEW")}, std::nullopt,
                                       std::nullopt, f.summaries, f.clock, kill));
  // Passes neither tags nor rules. The new names found below can therefore only come from
  // completing the interrupted change, and the group saved here refers to a tag that exists.
  auto st = save_screen_with_config(f.data_dir(), {}, std::nullopt, std::nullopt,
                                    std::vector{group_named("g1", {"NEW"})}, std::nullopt, f.summaries, f.clock);
  ASSERT_TRUE(st) << st.error().joined();
  EXPECT_EQ((*halvane::project::load_tags(f.data_dir()))[0].name, "NEW");
  EXPECT_EQ((*halvane::project::load_alarm_rules(f.data_dir()))[0].tag, "NEW");
  EXPECT_EQ(names_in(f.dir.project()),
            (std::set<std::string>{"alarms.json", "history.json", "tags.json"}));
  // One warning for the two files left behind; the save that follows adds none of its own.
  ASSERT_EQ(f.warnings().size(), 1u);
  EXPECT_TRUE(f.warnings()[0].starts_with("上次中断的工程修改已补完（2 个文件）")) << f.warnings()[0];
}

// A regular file where the second screen's folder should be.
TEST(SaveScreenWithConfig, AFolderThatCannotBeMadeCountsAsAFailedWrite) {
  ProjectFixture f;
  const fs::path s1 = f.dir.screen(ScreenBuilder("s1", "旧").unit("u1", "泵"));
  // Creating the folder for s2 fails on this file. It must survive the failed save unchanged, as
  // the last check shows.
  f.dir.raw("project/screens/s2", "in the way");
  auto st =
      save_screen_with_config(f.data_dir(), {ScreenBuilder("s1", "新").unit("u1", "泵"), ScreenBuilder("s2", "二").unit("u1", "泵")},
                              std::nullopt, std::nullopt, std::nullopt, std::nullopt, f.summaries, f.clock);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "保存 " + f.dir.screen_file("s2").string() + " 失败，已回滚本次修改");
  // Only the number of causes is checked, since the text of this one comes from the system.
  EXPECT_EQ(st.error().causes().size(), 1u);
  // s1 comes first in the list and could have been written, but it keeps its old content because
  // the whole set fails together.
  EXPECT_EQ(f.dir.bytes(s1), screen_file_text(ScreenBuilder("s1", "旧").unit("u1", "泵")));
  EXPECT_EQ(f.dir.bytes(f.dir.project() / "screens" / "s2"), "in the way");
}

// A project file in place that cannot be read cannot be checked for a
// `.bad-` copy: nothing is written at all.
TEST(SaveScreenWithConfig, AnUnreadableTargetIsRefusedBeforeAnyWrite) {
  ProjectFixture f;
  const fs::path tags = f.dir.file("tags.json");
  // Puts a folder with content where the file tags.json belongs. Reading it fails with "Is a
  // directory", and the content must still be there afterwards.
  f.dir.raw(fs::relative(tags / "keep.txt", f.data_dir()), "user data");
  // Each file written draws a value from this counter, so an unchanged value shows that no write
  // was even begun, which is more than the absence of leftover files could prove.
  const std::uint64_t before = quarn_core::fs::WRITE_COUNTER.load();
  auto st = save_screen_with_config(f.data_dir(), {ScreenBuilder("s1", "新").unit("u1", "泵")},
                                    std::vector{tag_named("T1")}, std::nullopt, std::nullopt,
                                    std::nullopt, f.summaries, f.clock);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "保存 " + tags.string() + " 失败，已回滚本次修改");
  EXPECT_EQ(st.error().causes(), std::vector<std::string>{"Is a directory"});
  EXPECT_EQ(quarn_core::fs::WRITE_COUNTER.load(), before);
  // The screen precedes the tags in the save, yet it is not written either: all targets are looked
  // at before the first one is touched.
  EXPECT_FALSE(fs::exists(f.dir.screen_file("s1")));
  EXPECT_EQ(f.dir.bytes(tags / "keep.txt"), "user data");
}

TEST(SaveScreenWithConfig, APreparationFailureWritesNothing) {
  // JSON has no form for NaN or infinity, so each of these values makes its document fail while it
  // is being built, before any file is involved.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto bad_tag = tag_named("T1");
  bad_tag.scale = nan;
  auto bad_rule = rule_on("r1", "T1");
  bad_rule.threshold = std::numeric_limits<double>::infinity();
  auto bad_group = group_named("g1");
  bad_group.deadband = nan;
  OeeProjectConfig bad_oee;
  // The bad value sits in the second entry, so the expected cause must name index 1; a message
  // that always named the first entry would fail.
  bad_oee.equipments = {equipment_of("s1", "u1"), equipment_of("s1", "u2")};
  bad_oee.equipments[1].planned_output = nan;

  struct Row {
    const char* name;
    std::vector<Screen> screens;
    std::optional<std::vector<quarn_core::tag_table::TagDef>> tags;
    std::optional<std::vector<quarn_core::alarm::AlarmRule>> rules;
    std::optional<std::vector<quarn_core::history::HistoryGroup>> groups;
    std::optional<OeeProjectConfig> oee;
    // An empty cause means that the row does not check the causes at all, not that there must be
    // none.
    std::string message, cause;
  };
  // A valid screen accompanies every bad list. It would be written if the save handled its files
  // one by one instead of building all documents first.
  const std::vector<Screen> good = {ScreenBuilder("s1", "一").unit("u1", "泵")};
  // Empty braces leave a part absent, so every row has a single thing wrong. The first row pairs a
  // valid screen with one whose id has a capital letter, and neither may be saved.
  const Row rows[] = {
      {"invalid screen",
       {ScreenBuilder("s1", "一").unit("u1", "泵"), ScreenBuilder("No", "坏").unit("u1", "泵")},
       {},
       {},
       {},
       {},
       "画面 No 校验未通过：\n- id 必须是小写字母/数字/短横线（1-64字符），当前是 'No'",
       ""},
      {"tag",
       good,
       std::vector{bad_tag},
       {},
       {},
       {},
       "序列化点表失败",
       "[0].scale is not a finite number"},
      {"rule",
       good,
       {},
       std::vector{bad_rule},
       {},
       {},
       "序列化报警规则失败",
       "[0].threshold is not a finite number"},
      {"group",
       good,
       {},
       {},
       std::vector{bad_group},
       {},
       "序列化历史归档失败",
       "[0].deadband is not a finite number"},
      {"oee",
       good,
       {},
       {},
       {},
       bad_oee,
       "序列化设备统计配置失败",
       "equipments[1].planned_output is not a finite number"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ProjectFixture f;
    const std::uint64_t before = quarn_core::fs::WRITE_COUNTER.load();
    auto st =
        save_screen_with_config(f.data_dir(), r.screens, r.tags, r.rules, r.groups, r.oee, f.summaries, f.clock);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), r.message);
    if (!r.cause.empty()) {
      EXPECT_EQ(st.error().causes(), std::vector<std::string>{r.cause});
    }
    EXPECT_EQ(quarn_core::fs::WRITE_COUNTER.load(), before);
    // Not even the project folder is created, so a refused save leaves the data directory as it
    // was found.
    EXPECT_FALSE(fs::exists(f.dir.project()));
  }
}

TEST(SaveScreenWithConfig, AnUndecodableProjectFileIsKeptBeforeItIsReplaced) {
  ProjectFixture f;
  // Cut off in the middle, so it cannot be decoded. The tags file next to it can be, which lets
  // one save cover both treatments.
  const fs::path rules = f.dir.raw("project/alarms.json", "[{\"id\":");
  const fs::path tags = f.dir.tags({tag_named("OLD")});
  auto st = save_screen_with_config(f.data_dir(), {}, std::vector{tag_named("T1")},
                                    std::vector{rule_on("r1", "T1")}, std::nullopt, std::nullopt,
                                    f.summaries, f.clock);
  ASSERT_TRUE(st) << st.error().joined();
  // The stamp in the name is predictable because the save takes its time from the fixture's clock.
  const fs::path copy = f.dir.project() / "alarms.json.bad-20260101-080000";
  EXPECT_EQ(f.dir.bytes(copy), "[{\"id\":");
  EXPECT_EQ(f.dir.bytes(rules),
            *quarn_core::alarm::alarm_rules_document({rule_on("r1", "T1")}) + "\n");
  // A readable file is replaced without a copy.
  EXPECT_EQ(names_in(f.dir.project()),
            (std::set<std::string>{"alarms.json", "alarms.json.bad-20260101-080000", "tags.json"}));
  // Exactly one warning, naming both the file and its copy, so the user can find the old content.
  // Replacing the readable tags adds no line.
  EXPECT_EQ(f.warnings(), std::vector<std::string>{"无法解析的文件 " + rules.string() +
                                                   " 已另存为 " + copy.string()});
  (void)tags;
}

}  // namespace
