/*
 * Checks how a prechecked package is applied to a project folder. precheck_upload stores the
 * package in a PendingImports table and gives a token; import_task takes the token, backs up the
 * current project, writes the new file set and, if that fails, writes the old one back. The
 * fixture tests drive that whole path, so a precheck has to come before each successful apply,
 * with the same table and clock. The WriteProjectFiles tests call the shared writer directly and
 * use commit hooks to interfere at chosen steps.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/oee/config.hpp"
#include "server/backup/backup_store.hpp"
#include "server/backup/import_task.hpp"
#include "server/backup/package_reader.hpp"
#include "server/backup/precheck.hpp"
#include "server/project/project_commit.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/logging/init.hpp"
#include "server/os/read_file.hpp"
#include "server/support/package_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::backup::ImportDone;
using halvane::backup::ImportHooks;
using halvane::backup::PendingImports;
using halvane::backup::ProjectFiles;
using quarn_core::fs::CommitHooks;
using quarn_core::fs::CommitStep;
using halvane_test::ProjectDir;

// The same text answers a token already used and one never issued, so callers cannot tell the two
// apart.
constexpr const char* kExpired = "预检已过期或不存在，请重新选择工程包";

// Every regular file below `root` with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing root gives an empty map; the recursive iterator would throw on it.
  if (!fs::exists(root)) return out;
  // Folders are not recorded, so two trees compare equal even when one still has an empty folder
  // that the other lacks.
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file())
      out[fs::relative(e.path(), root).string()] = ProjectDir::bytes(e.path());
  return out;
}

// Tells whether a file was touched even if its bytes are equal: replacing it by a rename changes
// the inode, and writing it in place changes the modification time.
struct Stamp {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

Stamp stamp_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The LL factor makes the multiplication 64-bit; 2 s and 5 ns become 2,000,000,005.
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// Holds two project folders: `current`, the one imported into, and `incoming`, which is packed as
// the upload. Tests change either one to shape their case, and the members share one clock and one
// table of pending imports.
class ImportTask : public ::testing::Test {
 protected:
  // The sets are chosen to give each kind of change: tags and alarms differ, screen main is equal,
  // screen new and the history file are added, and screen old and oee.json are missing from the
  // incoming set.
  ImportTask() {
    current.tags({halvane_test::tag_named("T1")});
    current.screen(halvane_test::ScreenBuilder("main").unit("u1", "泵", {"T1"}));
    current.screen(halvane_test::ScreenBuilder("old").unit("u1", "泵"));
    current.oee(quarn_core::oee::OeeProjectConfig{});
    current.alarms({halvane_test::rule_on("R1", "T1")});

    incoming.tags({halvane_test::tag_named("T1"), halvane_test::tag_named("T2")});
    incoming.screen(halvane_test::ScreenBuilder("main").unit("u1", "泵", {"T1"}));
    incoming.screen(halvane_test::ScreenBuilder("new").unit("u1", "泵"));
    incoming.alarms({halvane_test::rule_on("R1", "T1"), halvane_test::rule_on("R2", "T2")});
    incoming.history({halvane_test::group_named("G1", {"T1"})});
  }

  // Packs `incoming` as it stands at the time of the call, so a test has to change it first. A
  // failure is recorded and gives an empty token, since a helper that returns a value cannot use
  // ASSERT.
  std::string precheck(const fs::path& data_dir) {
    auto meta = halvane::backup::precheck_upload(
        data_dir, table, halvane_test::package_bytes({.files = halvane_test::files_of(incoming)}),
        "上传的 p.quarn.zip", false, {.clock = &clock, .limits = {}});
    EXPECT_TRUE(meta) << meta.error().joined();
    return meta ? meta->token : "";
  }
  std::string precheck() { return precheck(tmp.data_dir()); }

  // `commit` is a borrowed pointer to hooks run during the file commit; null leaves the commit
  // undisturbed.
  quarn_core::Result<ImportDone> apply(const std::string& token,
                                       const CommitHooks* commit = nullptr) {
    return halvane::backup::import_task(tmp.data_dir(), table, token,
                                        {.backups = caches, .summaries = summaries},
                                        ImportHooks{.commit = commit, .clock = &clock});
  }

  // The backups in the folder; each one must open as a package.
  std::vector<std::string> preimport_backups() const {
    std::vector<std::string> out;
    const fs::path folder = tmp.data_dir() / "backups";
    // No backup has been made until the folder exists, so this is an empty list and not an error.
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) {
      out.push_back(e.path().filename().string());
      auto bytes = halvane::os::read_file(e.path());
      EXPECT_TRUE(bytes && halvane::backup::open_package(*bytes)) << e.path();
    }
    return out;
  }

  // First member, so the zone is set before the others are built and restored after they are gone.
  // POSIX signs are reversed: CST-8 means eight hours ahead of UTC.
  halvane_test::ScopedTimeZone zone{"CST-8"};
  halvane_test::TempDir tmp;
  halvane_test::TempDir scratch;
  // Each project is built over a temporary directory declared above it, and the table below takes
  // the clock; the declaration order of these members has to stay.
  ProjectDir current{tmp.data_dir()};
  ProjectDir incoming{scratch.data_dir()};
  halvane_test::ManualClock clock;
  PendingImports table{clock};
  halvane::project::ScreenSummaryCache summaries{clock};
  halvane::backup::BackupCaches caches;
};

TEST_F(ImportTask, WritesWhatChangedAndDeletesWhatTheSetLacks) {
  const std::string token = precheck();
  // Taken before the import, so that a rewrite with the same bytes can be detected afterwards.
  const Stamp main_before = stamp_of(current.screen_file("main"));
  // Capturing starts after the precheck, so the list checked at the end holds messages from the
  // apply alone.
  halvane_test::LogCapture log(halvane::logging::logger("halvane::backup"));

  auto done = apply(token);
  ASSERT_TRUE(done) << done.error().joined();
  EXPECT_EQ(stamp_of(current.screen_file("main")), main_before) << "an equal file was rewritten";
  // Equal in both directions: files the package lacks must be gone, not just the new ones present.
  // The emptied folder of screen old is invisible to this comparison and is checked separately.
  EXPECT_EQ(tree(current.project()), tree(incoming.project()));
  EXPECT_FALSE(fs::exists(current.file("oee.json")));
  EXPECT_TRUE(fs::is_directory(current.project() / "screens" / "old")) << "folders stay";
  // oee.json was removed too, but this list names screens alone, by id and not by path.
  EXPECT_EQ(done->removed_screens, std::vector<std::string>{"old"});

  const auto& outcome = done->outcome;
  EXPECT_EQ(outcome.source, "上传的 p.quarn.zip");
  EXPECT_EQ(outcome.summary.screens, 2u);
  EXPECT_EQ(outcome.summary.tags, 2u);
  EXPECT_EQ(outcome.summary.alarm_rules, 2u);
  EXPECT_EQ(outcome.summary.history_groups, 1u);
  // Exactly one backup, and the outcome must carry its file name, since that is what the user
  // needs for a restore.
  EXPECT_EQ(preimport_backups(), std::vector<std::string>{outcome.preimport_snapshot});
  EXPECT_TRUE(outcome.preimport_snapshot.ends_with("-preimport.quarn.zip"));
  // No collect.json in the package: the default settings go in force.
  EXPECT_EQ(done->collect, quarn_collect::realtime::CollectConfig{});
  EXPECT_EQ(log.messages(spdlog::level::info),
            std::vector<std::string>{"工程已从「上传的 p.quarn.zip」导入（导入前备份 " +
                                     outcome.preimport_snapshot + "）"});
}

TEST_F(ImportTask, EditBetweenPrecheckAndApplyIsReplacedAndKept) {
  const std::string token = precheck();
  // The token already exists, so the package was compared with the tags as they were before this
  // edit.
  current.tags({halvane_test::tag_named("EDITED")});
  const std::string edited = ProjectDir::bytes(current.file("tags.json"));

  auto done = apply(token);
  ASSERT_TRUE(done) << done.error().joined();
  EXPECT_EQ(ProjectDir::bytes(current.file("tags.json")), ProjectDir::bytes(incoming.file("tags.json")));
  // The edit is lost from the project but not from the disk: the backup is taken at apply time, so
  // it holds the edited bytes and not those seen by the precheck.
  auto bytes = halvane::os::read_file(tmp.data_dir() / "backups" / done->outcome.preimport_snapshot);
  ASSERT_TRUE(bytes);
  auto opened = halvane::backup::open_package(*bytes);
  ASSERT_TRUE(opened) << opened.error().joined();
  EXPECT_EQ(opened->files.at("tags.json"), edited);
}

TEST_F(ImportTask, TokensAreOneUseAndBelongToTheirDataDirectory) {
  const std::string token = precheck();
  ASSERT_TRUE(apply(token));
  auto again = apply(token);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().joined(), kExpired);

  EXPECT_EQ(apply("000000000000000000000000").error().joined(), kExpired);

  // Another data directory's token, then its own directory spelled otherwise.
  halvane_test::TempDir other;
  ProjectDir(other.data_dir()).tags({halvane_test::tag_named("X")});
  // Issued through the same table, so the token is known there; what makes the next apply fail is
  // the directory it was issued for.
  const std::string foreign = precheck(other.data_dir());
  auto refused = apply(foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().joined(), "预检编号不属于这个数据目录");
  // The second attempt gets the expired text and not the wrong-directory one, which shows that the
  // token was taken out before the directory was compared.
  EXPECT_EQ(apply(foreign).error().joined(), kExpired) << "a refused apply consumes its token";
  // Appending an empty path adds a trailing separator, so the directory is spelled differently
  // from the one apply passes.
  const std::string spelled = precheck(tmp.data_dir() / "");
  EXPECT_TRUE(apply(spelled)) << "a trailing separator names the same folder";
}

TEST_F(ImportTask, FailedBackupChangesNothingAndConsumesTheToken) {
  const std::string token = precheck();
  // Put in place after the precheck, so the obstacle is first met when apply tries to write its
  // backup.
  current.raw("backups", "a file where the backup folder belongs");
  // Recorded after the setup and compared after the failure: the backup comes before the first
  // write, so not one project file may differ.
  const auto before = tree(current.project());

  auto done = apply(token);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().joined().starts_with(
      "导入前备份当前工程失败，已中止导入，现有工程没有改动: "))
      << done.error().joined();
  // The added outer message must not hide the kind of the underlying error.
  EXPECT_EQ(done.error().kind(), quarn_core::ErrorKind::invalid_input);
  EXPECT_EQ(tree(current.project()), before);
  EXPECT_EQ(apply(token).error().joined(), kExpired);
}

// The folder of screen "zz" cannot be made: the commit stops before any file
// is written, and the write-back finds nothing to undo.
TEST_F(ImportTask, FailedWriteIsWrittenBack) {
  // Added before the precheck, because the package is built there from the incoming files.
  incoming.screen(halvane_test::ScreenBuilder("zz").unit("u1", "泵"));
  const std::string token = precheck();
  // A regular file now has the name that the folder for zz/screen.json needs, so creating that
  // folder fails.
  current.raw("project/screens/zz", "a file where the screen's folder belongs");
  // Taken after the obstacle is in place, so the comparison below also requires that file to
  // survive.
  const auto before = tree(current.project());
  halvane_test::LogCapture log(halvane::logging::logger("halvane::backup"));

  auto done = apply(token);
  ASSERT_FALSE(done);
  const std::string text = done.error().joined();
  EXPECT_TRUE(text.starts_with("导入失败，已写回导入前的工程: 创建目录失败：")) << text;
  EXPECT_NE(text.find("project/screens/zz"), std::string::npos) << text;
  EXPECT_EQ(tree(current.project()), before) << "written files restored, created ones removed";
  EXPECT_FALSE(fs::exists(current.file("history.json")));
  EXPECT_FALSE(fs::exists(current.screen_file("new")));
  // The backup is made before writing and is kept even though the write-back succeeded.
  EXPECT_EQ(preimport_backups().size(), 1u);
  const auto warnings = log.messages(spdlog::level::warn);
  // One warning for the failed write; a second would mean that the write-back had failed as well.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("导入写入失败，正在写回导入前内容：创建目录失败：")) << warnings[0];
  EXPECT_EQ(apply(token).error().joined(), kExpired);
}

// Both commits fail after their switch: the import's is completed before the
// write-back reads the project, and the write-back's own stays unfinished.
TEST_F(ImportTask, FailedWriteBackNamesTheBackup) {
  const std::string token = precheck();
  // The index is ignored, so the first file applied already triggers the failure, in whichever
  // commit is running. The same hooks reach both the import and its write-back.
  const CommitHooks failing{.after_step = [](CommitStep step, std::size_t) -> quarn_core::Status {
    if (step == CommitStep::applied) return quarn_core::fail("磁盘满了");
    return {};
  }};
  halvane_test::LogCapture log(halvane::logging::logger("halvane::backup"));

  auto done = apply(token, &failing);
  ASSERT_FALSE(done);
  const auto backups = preimport_backups();
  // One backup for the two commits; its name is then expected in the error and in the second
  // warning.
  ASSERT_EQ(backups.size(), 1u);
  const std::string text = done.error().joined();
  EXPECT_TRUE(text.starts_with("导入失败，自动写回也失败了，请用备份 " + backups[0] +
                               " 手动还原: 写入 "))
      << text;
  EXPECT_TRUE(text.ends_with("失败: 磁盘满了")) << text;
  const auto warnings = log.messages(spdlog::level::warn);
  // The first warning is for the import's write and the second for the write-back, so their order
  // matters to the checks that follow.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[1].starts_with("写回导入前内容失败：写入 ")) << warnings[1];
  EXPECT_TRUE(warnings[1].ends_with("（导入前快照：" + backups[0] + "）")) << warnings[1];
}

TEST(WriteProjectFiles, RefusesKeysThatAreNotProjectFiles) {
  halvane_test::TempDir tmp;
  // One key climbs out of the folder, one has a level too many below screens, and one is a plain
  // name that is not a project file.
  for (const char* key : {"../x", "screens/a/b/screen.json", "notes.txt"}) {
    halvane::project::ScreenSummaryCache summaries;
    auto written =
        halvane::backup::write_project_files(tmp.data_dir(), ProjectFiles{{key, "x"}}, summaries);
    EXPECT_FALSE(written) << key;
  }
  EXPECT_FALSE(fs::exists(tmp.root() / "x"));
  EXPECT_FALSE(fs::exists(tmp.data_dir() / "project" / "notes.txt"));
}

// The removal was checked before the switch; a file gone by the time it is
// removed counts as removed.
TEST(WriteProjectFiles, AFileGoneBeforeItsRemovalCountsAsRemoved) {
  halvane_test::TempDir tmp;
  ProjectDir project(tmp.data_dir());
  project.tags({halvane_test::tag_named("A")});
  // The set written below has no tags.json, so the commit plans to remove it. The hook deletes it
  // first, right after the switch and before that removal is carried out.
  const CommitHooks racing{.after_step = [&](CommitStep step, std::size_t) -> quarn_core::Status {
    if (step == CommitStep::switched) fs::remove(project.file("tags.json"));
    return {};
  }};
  halvane::project::ScreenSummaryCache summaries;
  auto written = halvane::backup::write_project_files(
      tmp.data_dir(), ProjectFiles{{"alarms.json", "[]\n"}}, summaries, racing);
  ASSERT_TRUE(written) << written.error().joined();
  // The whole tree is compared: the racing removal must not have kept the new alarms file from
  // being put in place.
  EXPECT_EQ(tree(project.project()), (std::map<std::string, std::string>{{"alarms.json", "[]\n"}}));
}

// An import, a restore and a received push all write through this: stopped
// at any step as a kill would, the settle at the next start leaves the
// project as it was or as the package holds it, never a mixture.
TEST(WriteProjectFiles, AStopAtAnyStepSettlesToTheOldOrTheNewProject) {
  // One interruption point: the step, the index within that step, and whether settling should end
  // with the imported project or the former one.
  struct Stop {
    CommitStep step;
    std::size_t index;
    bool imported;
  };
  // The changes: alarms.json, history.json, screens/new, tags.json written;
  // screens/old and oee.json removed.
  const Stop stops[] = {
      {CommitStep::checked, 0, false},  {CommitStep::journal_written, 0, false},
      {CommitStep::staged, 0, false},   {CommitStep::staged, 3, false},
      {CommitStep::switched, 0, true},  {CommitStep::applied, 0, true},
      {CommitStep::applied, 2, true},   {CommitStep::applied, 5, true},
      {CommitStep::finished, 0, true},
  };
  for (const Stop& stop : stops) {
    SCOPED_TRACE(fmt::format("step {} index {}", static_cast<int>(stop.step), stop.index));
    // New folders for each stop, since the files and the journal left by one interrupted commit
    // would affect the next.
    halvane_test::TempDir tmp;
    halvane_test::TempDir scratch;
    ProjectDir current(tmp.data_dir());
    current.tags({halvane_test::tag_named("T1")});
    current.screen(halvane_test::ScreenBuilder("main").unit("u1", "泵", {"T1"}));
    current.screen(halvane_test::ScreenBuilder("old").unit("u1", "泵"));
    current.oee(quarn_core::oee::OeeProjectConfig{});
    current.alarms({halvane_test::rule_on("R1", "T1")});
    ProjectDir incoming(scratch.data_dir());
    incoming.tags({halvane_test::tag_named("T1"), halvane_test::tag_named("T2")});
    incoming.screen(halvane_test::ScreenBuilder("main").unit("u1", "泵", {"T1"}));
    incoming.screen(halvane_test::ScreenBuilder("new").unit("u1", "泵", {"T2"}));
    incoming.alarms({halvane_test::rule_on("R1", "T1"), halvane_test::rule_on("R2", "T2")});
    incoming.history({halvane_test::group_named("G1", {"T2"})});
    // Must be read before the writer runs, as it is the expected tree for stops ahead of the
    // switch.
    const auto before = tree(current.project());
    // Stands in for a kill by returning an error at the chosen point; other steps pass through
    // unchanged.
    const CommitHooks kill{.after_step = [&](CommitStep step, std::size_t index) -> quarn_core::Status {
      if (step == stop.step && index == stop.index) return quarn_core::fail("killed");
      return {};
    }};

    halvane::project::ScreenSummaryCache summaries;
    // Also proves that the stop was reached: if the commit never reported this step and index, the
    // hook would not fire, the write would succeed and the assertion would fail.
    ASSERT_FALSE(halvane::backup::write_project_files(tmp.data_dir(),
                                                      halvane_test::files_of(incoming), summaries,
                                                      kill));
    // Runs without hooks, as at a start, and has just the files on disk to tell it whether to
    // complete the commit or drop it.
    ASSERT_TRUE(halvane::project::settle_project_commit(tmp.data_dir()));
    // tree() lists all regular files below the project folder, so a staging file left there would
    // fail the comparison as surely as a wrong project file.
    EXPECT_EQ(tree(current.project()), stop.imported ? tree(incoming.project()) : before);
  }
}

}  // namespace
