/*
 * Exercises the check that compares a project package with the project on this machine before
 * anything is imported, from an uploaded archive or from a stored backup. The fixture keeps two
 * project folders: one is the machine's current project, the other supplies the files to pack. An
 * accepted check returns a summary of changes and warnings plus a token, and parks the files in a
 * pending table under that token; taking the token hands them over once. A hand-moved clock,
 * shared by the table and the hooks, decides when parked entries expire. Refused packages must
 * leave the table as it was.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/oee/config.hpp"
#include "server/backup/backup_settings.hpp"
#include "server/backup/backup_store.hpp"
#include "server/backup/pending_imports.hpp"
#include "server/backup/precheck.hpp"
#include "server/logging/init.hpp"
#include "server/support/package_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::backup::BackupMeta;
using halvane::backup::ChangeEntry;
using halvane::backup::CollectSummary;
using halvane::backup::PendingImport;
using halvane::backup::PendingImports;
using halvane::backup::PendingLimits;
using halvane::backup::PrecheckHooks;
using halvane::backup::ProjectFiles;
using halvane_test::PackageContent;
using halvane_test::ProjectDir;
using namespace std::chrono_literals;

constexpr const char* kEmptyPackage = "工程包里没有画面也没有点表，看起来是空工程，拒绝导入";
constexpr const char* kKeptLocal = "保留了本机的通信设置（通道、ULTO 地址、采集周期），没用包里的";

// An empty channel is a valid argument and stands for a tag that names no channel, which the
// missing-channel check must not count.
quarn_core::tag_table::TagDef tag_on(std::string name, std::string channel) {
  auto t = halvane_test::tag_named(std::move(name));
  t.channel_id = std::move(channel);
  return t;
}

// Builds the text of a collect.json whose channels use their id as name as well. An empty list
// gives "channels":[], which is a present file without channels, not the same case as an absent
// file. Ids are pasted in unescaped, so they must not contain quotes or backslashes.
std::string collect_with_channels(const std::vector<std::string>& ids) {
  std::string channels;
  for (const auto& id : ids) {
    if (!channels.empty()) channels += ",";
    channels += R"({"id":")" + id + R"(","name":")" + id + R"(","kind":"sim"})";
  }
  return R"({"mode":"sim","poll_interval_ms":1000,"channels":[)" + channels + "]}";
}

// Member order matters: the folders come before the projects written into them, and the clock
// before the table and hooks that refer to it. The constructor body then gives the current project
// one tag, T1, and one screen, main, which later expectations such as a count of 1 before the
// import rely on.
class Precheck : public ::testing::Test {
 protected:
  Precheck() {
    current.tags({halvane_test::tag_named("T1")});
    current.screen(halvane_test::ScreenBuilder("main").unit("u1", "泵", {"T1"}));
  }

  // The package's files: those of `incoming` as written so far.
  [[nodiscard]] ProjectFiles incoming_files() const { return halvane_test::files_of(incoming); }

  // Packs the content into archive bytes and sends it through the upload path. The result may be a
  // refusal, so callers expecting one use this and not ok().
  quarn_core::Result<BackupMeta> run(const PackageContent& content, bool keep_comm = false) {
    return halvane::backup::precheck_upload(tmp.data_dir(), table,
                                            halvane_test::package_bytes(content),
                                            "上传的 p.quarn.zip", keep_comm, hooks);
  }
  // For packages that must be accepted. A refusal is recorded as a test failure, but the test goes
  // on with an empty BackupMeta, so the checks after it can fail as well; the first message is the
  // one that tells why.
  BackupMeta ok(const PackageContent& content, bool keep_comm = false) {
    auto meta = run(content, keep_comm);
    EXPECT_TRUE(meta) << meta.error().joined();
    return meta ? *meta : BackupMeta{};
  }

  halvane_test::TempDir tmp;
  halvane_test::TempDir scratch;
  ProjectDir current{tmp.data_dir()};
  // Lives in its own temporary folder, so writing the package's files leaves the current project
  // untouched.
  ProjectDir incoming{scratch.data_dir()};
  halvane_test::ManualClock clock;
  PendingImports table{clock};
  PrecheckHooks hooks{.clock = &clock, .limits = {}};
};

// The reference points into `meta`, so `meta` must outlive it; do not pass a temporary. An absent
// key yields a shared default entry instead of a crash, and the caller's comparison then fails.
const ChangeEntry& entry(const BackupMeta& meta, std::string_view key) {
  static const ChangeEntry none;
  for (const auto& c : meta.changes)
    if (c.key == key) return c;
  return none;
}

// Sections without differences are still reported, in a fixed order, with equal counts and empty
// lists. The token is 24 lowercase hex digits, and even a package that changes nothing is parked.
TEST_F(Precheck, IdenticalPackageChangesNothing) {
  const BackupMeta meta = ok({.files = halvane_test::files_of(current)});
  EXPECT_TRUE(meta.unchanged);
  EXPECT_TRUE(meta.warnings.empty());
  EXPECT_FALSE(meta.collect_changed);
  std::vector<std::string> keys;
  for (const auto& c : meta.changes) {
    keys.push_back(c.key);
    EXPECT_EQ(c.before, c.after) << c.key;
    EXPECT_TRUE(c.added.empty() && c.removed.empty()) << c.key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"screens", "tags", "alarm_rules", "history_groups",
                                            "equipments", "shifts"}));
  EXPECT_EQ(entry(meta, "screens").after, 1u);
  EXPECT_EQ(meta.kind_label, "导出");
  EXPECT_EQ(meta.token.size(), 24u);
  EXPECT_EQ(meta.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(table.size(), 1u);
}

TEST_F(Precheck, CountsAndListsOfChanges) {
  // 40 screens where there were none but "main": ids in byte order, 30 of them.
  std::vector<std::string> ids;
  for (int i = 1; i <= 40; ++i) ids.push_back("s" + std::to_string(i));
  for (const auto& id : ids) incoming.screen(halvane_test::ScreenBuilder(id).unit("u1", "泵"));
  // One shift name twice: counted twice, listed once.
  quarn_core::oee::OeeProjectConfig oee;
  oee.shifts = {{.id = "a", .name = "早班", .start_time = "06:00", .end_time = "14:00"},
                {.id = "b", .name = "早班", .start_time = "14:00", .end_time = "22:00"}};
  incoming.oee(oee);
  incoming.tags({halvane_test::tag_named("T1"), halvane_test::tag_named("T2")});

  const BackupMeta meta = ok({.files = incoming_files()});
  // Byte order puts s10 before s2: the sorted list runs s1, s10 to s19, s2, s20 to s29, s3, s30
  // and on. The first 30 therefore end at s36. The cut applies to the list alone, since the count
  // below stays 40.
  std::sort(ids.begin(), ids.end());
  ids.resize(30);
  const ChangeEntry& screens = entry(meta, "screens");
  EXPECT_EQ(screens.before, 1u);
  EXPECT_EQ(screens.after, 40u);
  EXPECT_EQ(screens.added, ids);
  EXPECT_EQ(screens.removed, std::vector<std::string>{"main"});
  const ChangeEntry& shifts = entry(meta, "shifts");
  EXPECT_EQ(shifts.before, 0u);
  EXPECT_EQ(shifts.after, 2u);
  EXPECT_EQ(shifts.added, std::vector<std::string>{"早班"});
  EXPECT_EQ(entry(meta, "tags").added, std::vector<std::string>{"T2"});
  EXPECT_FALSE(meta.unchanged);
}

// Each package carries the current project's own files, so its one warning can come only from what
// was added around them. Comparing the whole list also shows that no second warning slips in: a
// database entry, for instance, is not reported as an ignored file too.
TEST_F(Precheck, WarningsOfOnePackage) {
  struct Case {
    const char* what;
    PackageContent content;
    std::vector<std::string> warnings;
  };
  const ProjectFiles same = halvane_test::files_of(current);
  const std::vector<Case> cases = {
      {"older program", {.files = same, .app_version = "0.1.9"},
       {"工程包由 0.1.9 版生成，当前程序是 0.2.0 版"}},
      {"newer program", {.files = same, .app_version = "0.3.0"},
       {"工程包由 0.3.0 版生成，当前程序是 0.2.0 版"}},
      {"ignored entry",
       {.files = same, .extra = {{"project/readme.txt", "x"}, {"notes/a.txt", "y"}}},
       {"包里有 2 个文件不属于工程配置，已忽略（如 project/readme.txt）"}},
      {"databases",
       {.files = same, .includes_data = true, .extra = {{"data/alarms.db", "db"}}},
       {"包里带了历史库和报警库，这次只还原工程配置，数据库不导入"}},
  };
  for (const Case& c : cases) {
    auto meta = run(c.content);
    ASSERT_TRUE(meta) << c.what << ": " << meta.error().joined();
    EXPECT_EQ(meta->warnings, c.warnings) << c.what;
  }
}

// A damaged file in the current project must not block an import that may replace it. The check
// reports it and still hands out a token. The same kind of damage inside the package is an error,
// as a later test shows.
TEST_F(Precheck, BrokenCurrentFileIsAWarningNotAFailure) {
  current.raw("project/alarms.json", "[{");
  incoming.tags({halvane_test::tag_named("T1")});
  const BackupMeta meta = ok({.files = incoming_files()});
  ASSERT_EQ(meta.warnings.size(), 1u);
  EXPECT_TRUE(meta.warnings[0].starts_with("当前工程：报警规则 alarms.json 解析失败：")) << meta.warnings[0];
  EXPECT_EQ(meta.token.size(), 24u);
  EXPECT_EQ(table.size(), 1u);
}

TEST_F(Precheck, WarningsComeInTheirOrder) {
  current.raw("project/alarms.json", "[{");
  // The channel "far" is missing on this machine; with the local settings kept, that produces the
  // second warning.
  incoming.tags({tag_on("T1", "far")});
  incoming.screen(halvane_test::ScreenBuilder("main").unit("u1", "泵", {"T1"}));
  const BackupMeta meta =
      ok({.files = incoming_files(),
          .app_version = "0.1.0",
          .includes_data = true,
          .extra = {{"project/readme.txt", "x"}, {"data/history/a.db", "db"}}},
         true);
  // Stops the test on a wrong count, because the lines below index up to 5. One ignored file is
  // expected, not two, since the entry under data/ belongs to the database warning.
  ASSERT_EQ(meta.warnings.size(), 6u) << ::testing::PrintToString(meta.warnings);
  EXPECT_EQ(meta.warnings[0], kKeptLocal);
  EXPECT_TRUE(meta.warnings[1].starts_with("有 1 个变量用的通道（far）本机没有")) << meta.warnings[1];
  EXPECT_TRUE(meta.warnings[2].starts_with("当前工程：")) << meta.warnings[2];
  EXPECT_TRUE(meta.warnings[3].starts_with("包里有 1 个文件")) << meta.warnings[3];
  EXPECT_TRUE(meta.warnings[4].starts_with("包里带了历史库")) << meta.warnings[4];
  EXPECT_TRUE(meta.warnings[5].starts_with("工程包由 0.1.0 版")) << meta.warnings[5];
}

TEST_F(Precheck, ScreensOrTagsAreEnough) {
  struct Case {
    const char* what;
    bool screens;
    bool tags;
    bool accepted;
  };
  const Case cases[] = {
      {"screens only", true, false, true},
      {"tags only", false, true, true},
      {"neither", false, false, false},
  };
  for (const Case& c : cases) {
    // An alarm file is present in all three cases, so the last package is refused for lacking both
    // screens and tags although it does contain a file.
    ProjectFiles files{{"alarms.json", "[]\n"}};
    const ProjectFiles sample = halvane_test::files_of(current);
    // The iterator is dereferenced unchecked; this relies on the fixture constructor having
    // written both the screen and the tags file.
    if (c.screens) files.insert(*sample.find("screens/main/screen.json"));
    if (c.tags) files.insert(*sample.find("tags.json"));
    // Accepted cases leave their entries in the shared table, so the refused one is compared with
    // the size just before it, here 2, and not with zero.
    const std::size_t before = table.size();
    auto meta = run({.files = files});
    EXPECT_EQ(meta.has_value(), c.accepted) << c.what;
    if (!c.accepted) {
      ASSERT_FALSE(meta) << c.what;
      EXPECT_EQ(meta.error().joined(), kEmptyPackage);
      EXPECT_EQ(meta.error().kind(), quarn_core::ErrorKind::invalid_input);
      EXPECT_EQ(table.size(), before) << c.what << ": a refused package is stored";
    }
  }
}

TEST_F(Precheck, PackageFileFailingValidationIsTheError) {
  ProjectFiles files = halvane_test::files_of(current);
  // Keys in ProjectFiles are relative to the project folder, whereas raw() on a ProjectDir takes
  // paths that begin with project/.
  files["history.json"] = "{";
  auto meta = run({.files = files});
  ASSERT_FALSE(meta);
  EXPECT_TRUE(meta.error().joined().starts_with("归档组 history.json 解析失败：")) << meta.error().joined();
  EXPECT_EQ(table.size(), 0u);
}

// With keep_comm the package's collect.json gives way to this machine's.
TEST_F(Precheck, KeepLocalCommunication) {
  incoming.raw("project/collect.json", R"({"mode":"ulto","ulto_url":"http://10.0.0.9:8080"})");
  incoming.tags({halvane_test::tag_named("T1")});

  // This machine's file is taken, bytes and all.
  const std::string local = R"({"mode":"sim","poll_interval_ms":1000})";
  current.raw("project/collect.json", local);
  BackupMeta meta = ok({.files = incoming_files()}, true);
  EXPECT_EQ(meta.warnings, std::vector<std::string>{kKeptLocal});
  EXPECT_EQ(meta.collect_after, (CollectSummary{.mode = "sim", .ulto_url = "", .poll_interval_ms = 1000}));
  // Taking the token shows what is really parked, not just what the summary claims. It also uses
  // the entry up, so the next part needs a token of its own.
  auto stored = table.take(meta.token);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->files.at("collect.json"), local);
  ASSERT_TRUE(stored->collect);
  EXPECT_EQ(stored->collect->poll_interval_ms, 1000u);

  // Without one the package's is dropped and the defaults show.
  fs::remove(current.file("collect.json"));
  meta = ok({.files = incoming_files()}, true);
  EXPECT_EQ(meta.collect_after, (CollectSummary{.mode = "sim", .ulto_url = "", .poll_interval_ms = 2000}));
  stored = table.take(meta.token);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->files.contains("collect.json"));
  EXPECT_FALSE(stored->collect);

  // Without keep_comm the package's settings stand.
  meta = ok({.files = incoming_files()});
  // The local file is still gone, so the comparison runs from the default mode "sim" to the
  // package's "ulto", which counts as a change.
  EXPECT_EQ(meta.collect_after.mode, "ulto");
  EXPECT_TRUE(meta.collect_changed);
}

// Checks which tags count as stranded when local settings are kept. Tags with an empty channel or
// default_sim are left out, so the first case counts only the two on c1. The number refers to
// tags, while the brackets hold distinct channels: ten tags on a and b give 10 and two names.
TEST_F(Precheck, MissingChannels) {
  struct Case {
    const char* what;
    std::vector<std::string> local_channels;  // none: no local collect.json
    bool local_file;
    std::vector<quarn_core::tag_table::TagDef> tags;
    std::string warning;  // empty: none beyond the keep-local one
  };
  std::vector<quarn_core::tag_table::TagDef> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(tag_on("A" + std::to_string(i), i % 2 ? "b" : "a"));
  std::vector<quarn_core::tag_table::TagDef> seven;
  // Tags are built from g down to a, so the expected a to e proves that the names are sorted
  // before the list is cut to five. All seven tags still count.
  for (const char* c : {"g", "f", "e", "d", "c", "b", "a"}) seven.push_back(tag_on(std::string("T") + c, c));
  const std::vector<Case> cases = {
      {"no local file: every named channel is missing", {}, false,
       {tag_on("A", ""), tag_on("B", "default_sim"), tag_on("C", "c1"), tag_on("D", "c1")},
       "有 2 个变量用的通道（c1）本机没有"},
      {"local channels cover them", {"c1"}, true, {tag_on("A", "c1"), tag_on("B", "")}, ""},
      {"ten tags on two channels", {"zz"}, true, ten, "有 10 个变量用的通道（a、b）本机没有"},
      {"seven channels: the five smallest", {}, true, seven,
       "有 7 个变量用的通道（a、b、c、d、e）本机没有"},
  };
  for (const Case& c : cases) {
    // Clears the file left by the previous case. Removing a file that does not exist is no error,
    // so the first round passes too.
    fs::remove(current.file("collect.json"));
    if (c.local_file) current.raw("project/collect.json", collect_with_channels(c.local_channels));
    incoming.tags(c.tags);
    auto meta = run({.files = incoming_files()}, true);
    ASSERT_TRUE(meta) << c.what << ": " << meta.error().joined();
    ASSERT_GE(meta->warnings.size(), 1u) << c.what;
    EXPECT_EQ(meta->warnings[0], kKeptLocal) << c.what;
    if (c.warning.empty()) {
      EXPECT_EQ(meta->warnings.size(), 1u) << c.what;
    } else {
      ASSERT_EQ(meta->warnings.size(), 2u) << c.what;
      // Head and tail are compared separately: the head varies with the case, and the advice at
      // the end is common to the cases that warn.
      EXPECT_TRUE(meta->warnings[1].starts_with(c.warning)) << c.what << ": " << meta->warnings[1];
      EXPECT_TRUE(meta->warnings[1].ends_with("下发后这些变量会退回默认通道；要么在本机先建好同名通道，要么不保留本机通信设置"));
    }
  }
}

// Unlike a damaged alarm file, which gives a warning, an invalid local collect.json refuses the
// package here, because with keep_comm that file would become part of the import. The text is
// valid JSON with a mode that is not accepted, hence "invalid" and not "cannot be parsed".
TEST_F(Precheck, BrokenLocalSettingsFailTheKeepingPrecheck) {
  current.raw("project/collect.json", R"({"mode":"modbus"})");
  incoming.tags({halvane_test::tag_named("T1")});
  auto meta = run({.files = incoming_files()}, true);
  ASSERT_FALSE(meta);
  EXPECT_TRUE(meta.error().joined().starts_with("数据源配置 collect.json 无效：")) << meta.error().joined();
  EXPECT_EQ(table.size(), 0u);
}

TEST(PendingImportTable, LifetimeAndOneUse) {
  halvane_test::ManualClock clock;
  PendingImports table{clock};
  table.store("a", PendingImport{.data_dir = "/d", .source = "s", .files = {{"tags.json", "[]"}}});
  clock.advance(599s);
  ASSERT_TRUE(table.take("a")) << "599 s old is still valid";
  EXPECT_FALSE(table.take("a")) << "a token is good for one take";

  table.store("b", PendingImport{.data_dir = "/d"});
  clock.advance(600s);
  EXPECT_FALSE(table.take("b")) << "600 s old is gone";

  // A store sweeps too.
  table.store("c", PendingImport{.data_dir = "/d"});
  clock.advance(600s);
  // Entry c is 600 s old by now and is dropped during this store, without anyone asking for it,
  // which leaves d alone.
  table.store("d", PendingImport{.data_dir = "/d"});
  EXPECT_EQ(table.size(), 1u);
}

TEST(PendingImportTable, OldestGiveWayAtEitherLimit) {
  halvane_test::ManualClock clock;
  halvane_test::LogCapture log(halvane::logging::logger("halvane::backup"));
  {
    PendingImports table{clock};
    for (int i = 0; i < 17; ++i) {
      table.store("t" + std::to_string(i), PendingImport{.data_dir = "/d"});
      // Gives each entry its own time, so "oldest" is unambiguous. The whole loop covers 17 s, far
      // below the 600 s lifetime, so only the entry limit can remove t0.
      clock.advance(1s);
    }
    EXPECT_EQ(table.size(), 16u);
    EXPECT_FALSE(table.take("t0")) << "the seventeenth store drops the oldest";
    EXPECT_TRUE(table.take("t1"));
    EXPECT_TRUE(table.take("t16"));
  }
  {
    PendingImports table{clock, PendingLimits{.entries = 16, .bytes = 10}};
    table.store("a", PendingImport{.data_dir = "/d", .files = {{"tags.json", "1234"}}});
    clock.advance(1s);
    table.store("b", PendingImport{.data_dir = "/d", .files = {{"tags.json", "1234"}}});
    clock.advance(1s);
    // a and b hold 4 bytes each and fit together in 10. Adding 9 makes 17; dropping a leaves 13,
    // still too many, and dropping b leaves 9. Only file contents count: with the 9 characters of
    // the name included, a and b would not have fitted together.
    table.store("c", PendingImport{.data_dir = "/d", .files = {{"tags.json", "123456789"}}});
    EXPECT_FALSE(table.take("a"));
    EXPECT_FALSE(table.take("b"));
    EXPECT_TRUE(table.take("c"));
  }
  // One warning per store that had to drop something, carrying the number dropped: 1 for the
  // seventeenth entry, 2 for the large one. Stores that fit log nothing.
  EXPECT_EQ(log.messages(spdlog::level::warn),
            (std::vector<std::string>{"预检暂存过多，已丢弃最早的 1 个", "预检暂存过多，已丢弃最早的 2 个"}));
}

TEST(PrecheckToken, FreshEachTime) {
  const std::string a = halvane::backup::new_precheck_token();
  const std::string b = halvane::backup::new_precheck_token();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 24u);
}

// Adds real backups of the current project to the base fixture, so that the checks read archives
// from disk instead of bytes in memory.
class SnapshotPrecheck : public Precheck {
 protected:
  // A real backup in the backup folder, named as the store names it.
  std::string backup_name() {
    auto made = halvane::backup::make_backup(caches, tmp.data_dir(),
                                             halvane::backup::BackupKind::manual, clock);
    // A successful result may still have no file, so both are tested before the name is read. On
    // failure the name is empty and the test carries on.
    EXPECT_TRUE(made && made->file) << (made ? "" : made.error().joined());
    return made && made->file ? *made->file : "";
  }
  // In POSIX notation the sign counts westward, so CST-8 means eight hours ahead of UTC.
  halvane_test::ScopedTimeZone zone{"CST-8"};
  halvane::backup::BackupCaches caches;
};

TEST_F(SnapshotPrecheck, NamesThatAreRefused) {
  const std::string stored = backup_name();
  const fs::path folder = tmp.data_dir() / "backups";
  // Puts a real archive under the dotted name. Its refusal below must then come from the name
  // itself and not from a missing file.
  fs::copy_file(folder / stored, folder / ("." + stored));
  const std::vector<std::string> names = {"../x",
                                          "a\\b",
                                          "sub/" + stored,
                                          "." + stored,
                                          "project-20260101-000000-weekly.quarn.zip",
                                          "project-20260101-000000-manual.zip"};
  for (const std::string& name : names) {
    auto meta = halvane::backup::precheck_snapshot(tmp.data_dir(), table, name, hooks);
    ASSERT_FALSE(meta) << name;
    EXPECT_EQ(meta.error().joined(), "备份文件名不对：" + name);
    EXPECT_EQ(meta.error().kind(), quarn_core::ErrorKind::invalid_input);
  }
  // A well-formed name passes the name check and fails only when the file is opened, so the
  // message carries the system's reason instead of calling the name wrong.
  auto missing = halvane::backup::precheck_snapshot(
      tmp.data_dir(), table, "project-20250101-000000-manual.quarn.zip", hooks);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().joined(),
            "找不到备份 project-20250101-000000-manual.quarn.zip: No such file or directory");
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(SnapshotPrecheck, ReadsTheBackupFolderOfTheSettings) {
  const std::string stored = backup_name();
  const fs::path folder = tmp.data_dir() / "backups";

  // A counter name is a backup name.
  const std::string counted = "project-20260101-080000-manual-2.quarn.zip";
  fs::copy_file(folder / stored, folder / counted);
  auto meta = halvane::backup::precheck_snapshot(tmp.data_dir(), table, counted, hooks);
  ASSERT_TRUE(meta) << meta.error().joined();
  EXPECT_EQ(meta->source, "备份 " + counted);
  EXPECT_TRUE(meta->unchanged);
  EXPECT_EQ(meta->kind_label, "手动");

  // A blank `dir` is the default folder; another one is looked in instead.
  ASSERT_TRUE(halvane::backup::save_settings(tmp.data_dir(), {.dir = "   "}));
  EXPECT_TRUE(halvane::backup::precheck_snapshot(tmp.data_dir(), table, stored, hooks));
  const fs::path other = tmp.root() / "elsewhere";
  ASSERT_TRUE(halvane::backup::save_settings(tmp.data_dir(), {.dir = other.string()}));
  // The archive still lies in the default folder, so this failure shows that a configured folder
  // replaces the default one, with no falling back. Once the folder exists and holds a copy, the
  // same call succeeds, because the settings are read anew on each check.
  auto elsewhere = halvane::backup::precheck_snapshot(tmp.data_dir(), table, stored, hooks);
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().joined().starts_with("找不到备份 " + stored + ": "));
  fs::create_directories(other);
  fs::copy_file(folder / stored, other / stored);
  EXPECT_TRUE(halvane::backup::precheck_snapshot(tmp.data_dir(), table, stored, hooks));
}

}  // namespace
