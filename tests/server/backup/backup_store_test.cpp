/*
 * Runs make_backup and list_backups on a small project in a temporary data directory and checks
 * which files exist afterwards. Settings saved to that directory choose the folder and how many
 * automatic backups stay. A backup gets a name built from local time and kind, with a counter if
 * the name is taken, and older ones are deleted kind by kind. The fixture holds the time zone,
 * directory, project, clock and caches that the calls share. Its clock moves only when a test
 * advances it, so names are predictable, and backups made without an advance fall into the same
 * second.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server/backup/backup_settings.hpp"
#include "server/backup/backup_store.hpp"
#include "server/backup/package_reader.hpp"
#include "server/logging/init.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::backup::BackupEntry;
using halvane::backup::BackupKind;
using halvane::backup::BackupOutcome;
using halvane::backup::BackupSettings;
using halvane::backup::list_backups;
using halvane::backup::make_backup;
using namespace std::chrono_literals;

// 2026-01-01T00:00:00Z is 08:00:00 at +08:00, the zone the listing reads in.
constexpr const char* kStamp = "20260101-080000";

// Counter 1 adds nothing, as in real names: manual gives -manual.quarn.zip, and with 2 it gives
// -manual-2.quarn.zip. The parentheses are needed because + binds tighter than the conditional.
std::string name_at(const char* stamp, const char* kind, int counter = 1) {
  return std::string("project-") + stamp + "-" + kind +
         (counter == 1 ? "" : "-" + std::to_string(counter)) + ".quarn.zip";
}

std::vector<std::string> names(const std::vector<BackupEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

std::vector<std::string> names_of_kind(const fs::path& folder, BackupKind kind) {
  std::vector<std::string> out;
  // A cache of its own, so that looking at the folder does not touch the one the fixture hands to
  // make_backup.
  halvane::backup::DeletedScreenCache deleted;
  for (const auto& e : list_backups(deleted, folder))
    if (e.kind == kind) out.push_back(e.name);
  return out;
}

class BackupStore : public ::testing::Test {
 protected:
  // Tests start from one tag and one screen, which is where the counts of 1 in the summaries come
  // from.
  BackupStore() {
    project.tags({halvane_test::tag_named("T1")});
    project.screen(halvane_test::ScreenBuilder("main").unit("u1", "泵", {"T1"}));
  }

  [[nodiscard]] fs::path folder() const { return tmp.data_dir() / "backups"; }

  BackupOutcome backup(BackupKind kind) {
    // The check below is EXPECT rather than ASSERT, because a fatal assertion can only be used in
    // a function returning void. After a failure the caller gets a default outcome.
    auto made = make_backup(caches, tmp.data_dir(), kind, clock);
    EXPECT_TRUE(made) << made.error().joined();
    return made ? *made : BackupOutcome{};
  }

  // A new tag table, so the next automatic backup is not skipped.
  void change(int n) { project.tags({halvane_test::tag_named("T" + std::to_string(n))}); }

  // Saves whole settings, so the other fields go back to their defaults. A fatal failure here ends
  // this helper, not the calling test.
  void keep(std::uint32_t n) const {
    ASSERT_TRUE(halvane::backup::save_settings(tmp.data_dir(), BackupSettings{.keep = n}));
  }

  // Members are built in this order and destroyed in reverse: project needs the path from tmp, and
  // tmp must outlive it. In POSIX zone strings the sign is reversed, so CST-8 is eight hours ahead
  // of UTC.
  halvane_test::ScopedTimeZone zone{"CST-8"};
  halvane_test::TempDir tmp;
  halvane_test::ProjectDir project{tmp.data_dir()};
  halvane_test::ManualClock clock;
  halvane::backup::BackupCaches caches;
};

TEST_F(BackupStore, BackupsOfOneSecondAreCountedAndListedNewestFirst) {
  EXPECT_TRUE(list_backups(caches.deleted_screens, folder()).empty());  // the folder does not exist yet
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) {
    const BackupOutcome out = backup(BackupKind::manual);
    EXPECT_FALSE(out.unchanged);
    EXPECT_EQ(out.summary.screens, 1U);
    EXPECT_EQ(out.summary.tags, 1U);
    ASSERT_TRUE(out.file);
    made.push_back(*out.file);
  }
  EXPECT_EQ(made, (std::vector<std::string>{name_at(kStamp, "manual"), name_at(kStamp, "manual", 2),
                                            name_at(kStamp, "manual", 3)}));

  const auto listed = list_backups(caches.deleted_screens, folder());
  // With equal times the higher counter counts as newer.
  EXPECT_EQ(names(listed), (std::vector<std::string>{made[2], made[1], made[0]}));
  ASSERT_EQ(listed.size(), 3U);
  EXPECT_EQ(listed[0].created_at, "2026-01-01T08:00:00+08:00");
  EXPECT_EQ(listed[0].kind_label, "手动");
  EXPECT_EQ(listed[0].counter, 3U);
  EXPECT_EQ(listed[2].counter, 1U);
  EXPECT_EQ(listed[0].size, fs::file_size(folder() / made[2]));
  EXPECT_FALSE(listed[0].summary);

  // What was written is a package of the project as it stands.
  auto manifest = halvane::backup::read_manifest(folder() / made[0]);
  ASSERT_TRUE(manifest) << manifest.error().joined();
  EXPECT_EQ(manifest->kind, BackupKind::manual);
  EXPECT_FALSE(manifest->includes_data);
  EXPECT_EQ(manifest->files.size(), 2U);
}

TEST_F(BackupStore, ListingOrderTimesAndForeignEntries) {
  const fs::path dir = tmp.root() / "b";
  // Equal times are ordered by counter as a number, whatever the kind: 10, then 2, then the plain
  // name, which counts as 1. Compared as text, 2 would rank above 10.
  for (const char* name :
       {"project-20250101-000000-auto.quarn.zip", "project-20250101-000000-auto-10.quarn.zip",
        "project-20250101-000000-manual-2.quarn.zip", "project-20240101-000000-export.quarn.zip",
        "project-20250102-000000-preupdate.quarn.zip", "notes.txt",
        "project-20250101-000000-weekly.quarn.zip", ".project-20250101-000000-auto.quarn.zip.part"})
    tmp.write(fs::path("b") / name, "x");
  fs::create_directories(dir / "sub");
  EXPECT_EQ(
      names(list_backups(caches.deleted_screens, dir)),
      (std::vector<std::string>{
          "project-20250102-000000-preupdate.quarn.zip",
          "project-20250101-000000-auto-10.quarn.zip", "project-20250101-000000-manual-2.quarn.zip",
          "project-20250101-000000-auto.quarn.zip", "project-20240101-000000-export.quarn.zip"}));
  // The listing gives an empty result for a missing folder and for a path that is a file, whereas
  // BackupDirReader::open reports a missing directory as an error.
  EXPECT_TRUE(list_backups(caches.deleted_screens, tmp.root() / "missing").empty());
  EXPECT_TRUE(list_backups(caches.deleted_screens, dir / "notes.txt").empty());

  // A local time the zone skips or passes twice has no RFC 3339 text.
  zone.set("CET-1CEST,M3.5.0,M10.5.0/3");
  const fs::path dst = tmp.root() / "dst";
  // In this zone clocks go from 02:00 to 03:00 on 29 March 2026, so 02:30 does not occur, and from
  // 03:00 back to 02:00 on 25 October, so 02:30 occurs twice. An entry with such a time is
  // expected to have an empty created_at.
  const std::pair<const char*, const char*> times[] = {
      {"20260329-023000", ""},                           // skipped
      {"20261025-023000", ""},                           // twice
      {"20260329-033000", "2026-03-29T03:30:00+02:00"},  // summer time
      {"20260101-120000", "2026-01-01T12:00:00+01:00"},
  };
  for (const auto& [stamp, want] : times) tmp.write(dst / name_at(stamp, "auto"), "");
  for (const BackupEntry& e : list_backups(caches.deleted_screens, dst)) {
    SCOPED_TRACE(e.name);
    const auto it = std::find_if(std::begin(times), std::end(times),
                                 [&](const auto& t) { return e.name == name_at(t.first, "auto"); });
    ASSERT_NE(it, std::end(times));
    EXPECT_EQ(e.created_at, it->second);
  }
}

TEST_F(BackupStore, AutomaticBackupOfAnUnchangedProjectIsSkipped) {
  const BackupOutcome first = backup(BackupKind::auto_);
  ASSERT_TRUE(first.file);
  clock.advance(1s);
  const BackupOutcome again = backup(BackupKind::auto_);
  // A skip still counts as success and fills the summary, but gives no file name.
  EXPECT_TRUE(again.unchanged);
  EXPECT_FALSE(again.file);
  EXPECT_EQ(again.summary.screens, 1U);
  EXPECT_EQ(names_of_kind(folder(), BackupKind::auto_), std::vector<std::string>{*first.file});

  // One byte of any file, an added screen and a removed one each count.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"one byte",
       [&] {
         // A space at the end leaves the JSON value as it was, so the comparison has to be on
         // bytes, not on meaning.
         project.raw("project/tags.json",
                     halvane_test::ProjectDir::bytes(project.file("tags.json")) + " ");
       }},
      {"added screen", [&] { project.screen(halvane_test::ScreenBuilder("second")); }},
      {"removed screen", [&] { fs::remove_all(project.project() / "screens" / "second"); }},
  };
  // The changes build on one another: each is compared with the automatic backup made by the step
  // before, and the second screen can only be removed after it was added.
  for (const auto& [what, apply] : changes) {
    SCOPED_TRACE(what);
    apply();
    clock.advance(1s);
    const BackupOutcome out = backup(BackupKind::auto_);
    EXPECT_FALSE(out.unchanged);
    EXPECT_TRUE(out.file);
  }
}

TEST_F(BackupStore, OnlyAutomaticBackupsDecideASkip) {
  // No automatic backup yet: a manual one does not stand in for it.
  ASSERT_TRUE(backup(BackupKind::manual).file);
  clock.advance(1s);
  EXPECT_TRUE(backup(BackupKind::auto_).file);
  clock.advance(1s);
  // Manual backups are never skipped, and a newer one does not hide the
  // automatic backup it is compared with.
  EXPECT_TRUE(backup(BackupKind::manual).file);
  clock.advance(1s);
  EXPECT_TRUE(backup(BackupKind::auto_).unchanged);

  // The newest automatic backup unreadable: changed.
  const std::string newest = names_of_kind(folder(), BackupKind::auto_).front();
  // Overwrites the contents but keeps the name, so the file is still the newest automatic backup
  // by name while there is nothing readable to compare with.
  tmp.write(fs::relative(folder() / newest, tmp.root()), "not a package");
  clock.advance(1s);
  EXPECT_TRUE(backup(BackupKind::auto_).file);
}

TEST_F(BackupStore, PruningKeepsEachKindApart) {
  tmp.write("data/backups/notes.txt", "x");
  fs::create_directories(folder() / "sub");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(backup(BackupKind::preimport).file);
    clock.advance(1s);
  }
  keep(3);
  std::vector<std::string> autos;
  for (int i = 0; i < 4; ++i) {
    // Without a change the second backup would be skipped, and its empty file dereferenced in the
    // next line.
    change(i);
    autos.push_back(*backup(BackupKind::auto_).file);
    clock.advance(1s);
  }
  EXPECT_EQ(names_of_kind(folder(), BackupKind::auto_),
            (std::vector<std::string>{autos[3], autos[2], autos[1]}));

  keep(0);  // counts as 1
  change(9);
  const std::string last_auto = *backup(BackupKind::auto_).file;
  EXPECT_EQ(names_of_kind(folder(), BackupKind::auto_), std::vector<std::string>{last_auto});

  std::vector<std::string> manuals;
  // Eleven manual backups are one more than the ten that stay. keep is 0 at this point and does
  // not limit them. manuals[0] goes, and manuals[1] is the oldest left.
  for (int i = 0; i < 11; ++i) {
    clock.advance(1s);
    manuals.push_back(*backup(BackupKind::manual).file);
  }
  const auto kept = names_of_kind(folder(), BackupKind::manual);
  ASSERT_EQ(kept.size(), 10U);
  EXPECT_EQ(kept.back(), manuals[1]);  // the oldest went
  EXPECT_EQ(names_of_kind(folder(), BackupKind::preimport).size(), 2U);
  EXPECT_EQ(names_of_kind(folder(), BackupKind::auto_), std::vector<std::string>{last_auto});
  EXPECT_TRUE(fs::exists(folder() / "notes.txt"));
  EXPECT_TRUE(fs::is_directory(folder() / "sub"));
}

TEST_F(BackupStore, AFailedDeletionIsLoggedAndTheBackupStands) {
  keep(1);
  const std::string blocked = "project-20250101-000000-auto.quarn.zip";
  // A non-empty folder with a backup's name, older than the new backup, is the one to go when only
  // one may stay, and it cannot be removed like a file. So the test gets a deletion failure
  // without changing permissions.
  fs::create_directories(folder() / blocked / "inside");
  halvane_test::LogCapture log{halvane::logging::logger("halvane::backup")};
  const BackupOutcome out = backup(BackupKind::auto_);
  ASSERT_TRUE(out.file);
  EXPECT_TRUE(fs::is_regular_file(folder() / *out.file));
  EXPECT_TRUE(fs::is_directory(folder() / blocked / "inside"));
  EXPECT_EQ(log.messages(spdlog::level::warn),
            std::vector<std::string>{"清理旧备份 " + blocked + " 失败：Is a directory"});
}

TEST_F(BackupStore, SettingsChooseTheFolderAndFailuresComeBackUnchanged) {
  const fs::path elsewhere = tmp.root() / "elsewhere";
  ASSERT_TRUE(halvane::backup::save_settings(
      tmp.data_dir(), BackupSettings{.dir = "  " + elsewhere.string() + "  "}));
  const BackupOutcome out = backup(BackupKind::preupdate);
  ASSERT_TRUE(out.file);
  EXPECT_TRUE(fs::is_regular_file(elsewhere / *out.file));
  EXPECT_FALSE(fs::exists(folder()));

  // A folder that cannot be made: the writer's error, nothing left behind.
  tmp.write("blocker", "x");
  ASSERT_TRUE(halvane::backup::save_settings(
      tmp.data_dir(), BackupSettings{.dir = (tmp.root() / "blocker" / "b").string()}));
  // Called directly, because the fixture's backup() would count the expected error as a test
  // failure.
  const auto failed = make_backup(caches, tmp.data_dir(), BackupKind::manual, clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().joined(),
            "创建备份目录失败：" + (tmp.root() / "blocker" / "b").string() + ": Not a directory");
}

// A clock that runs `hook` once, on the first reading after `arm`.
class HookClock final : public quarn_core::Clock {
 public:
  [[nodiscard]] std::int64_t now_ms() const override { return inner_.now_ms(); }
  [[nodiscard]] std::int64_t now_ns() const override { return inner_.now_ns(); }
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic() const override {
    return inner_.monotonic();
  }
  [[nodiscard]] quarn_core::LocalTime local_time(std::int64_t ms) const override {
    // The hook runs in the second call of this method: calls_ is 0 in the first and 1 in the
    // second. Calls are counted from construction, not from arm, and the other readings do not
    // count. A change in how often make_backup asks for local time would therefore move the moment
    // at which the name is taken.
    if (calls_++ == 1 && hook_) hook_();
    return inner_.local_time(ms);
  }
  void arm(std::function<void()> hook) { hook_ = std::move(hook); }

 private:
  halvane_test::ManualClock inner_;
  mutable int calls_ = 0;
  std::function<void()> hook_;
};

// The name is taken after it was found free and before the package is moved
// there: the package takes the next counter and the other file stays.
TEST_F(BackupStore, ANameTakenMeanwhileIsNeverReplaced) {
  HookClock hooked;
  const std::string plain = name_at(kStamp, "manual");
  hooked.arm([&] { tmp.write(fs::relative(folder() / plain, tmp.root()), "someone else's"); });
  auto out = make_backup(caches, tmp.data_dir(), BackupKind::manual, hooked);
  ASSERT_TRUE(out) << out.error().joined();
  EXPECT_EQ(out->file, name_at(kStamp, "manual", 2));
  EXPECT_EQ(tmp.read(fs::relative(folder() / plain, tmp.root())), "someone else's");
  EXPECT_TRUE(halvane::backup::read_manifest(folder() / *out->file));
  // Nothing of the write is left under another name.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(folder())) entries.push_back(e.path().filename());
  std::vector<std::string> want = {plain, *out->file};
  std::sort(entries.begin(), entries.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries, want);
}

TEST_F(BackupStore, TwoThreadsInOneSecondGetTwoFiles) {
  std::vector<std::string> made(2);
  std::atomic<int> ready{0};
  // Each thread reports in and spins until both are there, so that the two calls are likely to
  // overlap. They share caches, clock and folder.
  const auto run = [&](std::size_t i) {
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    auto out = make_backup(caches, tmp.data_dir(), BackupKind::manual, clock);
    // Each thread writes only its own element and the vector is not resized, so no lock is needed;
    // the joins come before made is read.
    if (out && out->file) made[i] = *out->file;
  };
  std::thread a(run, 0);
  std::thread b(run, 1);
  a.join();
  b.join();
  ASSERT_FALSE(made[0].empty());
  ASSERT_FALSE(made[1].empty());
  EXPECT_NE(made[0], made[1]);
  EXPECT_TRUE(fs::is_regular_file(folder() / made[0]));
  EXPECT_TRUE(fs::is_regular_file(folder() / made[1]));
}

}  // namespace

// A package made before a screen delete is that screen's only copy: it is
// not one of the ten manual backups kept, and stays for thirty days.
TEST_F(BackupStore, DeleteBackupsStayThirtyDaysApartFromManualOnes) {
  const auto deleted = [](int i) {
    return halvane::backup::DeletedScreen{.id = "s" + std::to_string(i), .title = "画面"};
  };
  // With a screen this is a backup before its delete, with std::nullopt an ordinary manual one;
  // both have the kind manual. A failure is recorded and gives an empty name.
  const auto made = [&](std::optional<halvane::backup::DeletedScreen> screen) {
    auto out = make_backup(caches, tmp.data_dir(), BackupKind::manual, screen, clock);
    EXPECT_TRUE(out && out->file) << (out ? "" : out.error().joined());
    return out && out->file ? *out->file : std::string();
  };
  // Deletes made a little less than 32, 31 and 30 days before the last
  // backup below.
  std::vector<std::string> old_deletes;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) clock.advance(std::chrono::hours(24));
    old_deletes.push_back(made(deleted(100 + i)));
  }
  // With the twelve rounds of two seconds below, the clock ends 30 days minus 36 seconds after the
  // third delete: minus 60, plus 24. The first two are then 32 and 31 days minus 36 seconds old,
  // past the limit, and the third is just inside it.
  clock.advance(std::chrono::hours(24 * 30) - std::chrono::minutes(1));
  std::vector<std::string> deletes;
  std::vector<std::string> manuals;
  // Twelve of each are more than the ten manual backups kept, so the test shows that deletes
  // neither fall under that limit nor use it up.
  for (int i = 0; i < 12; ++i) {
    clock.advance(1s);
    deletes.push_back(made(deleted(i)));
    clock.advance(1s);
    manuals.push_back(made(std::nullopt));
  }

  std::vector<std::string> listed_deletes;
  std::vector<std::string> listed_manuals;
  for (const auto& e : list_backups(caches.deleted_screens, folder())) {
    if (e.kind != BackupKind::manual) continue;
    (e.deleted_screen ? listed_deletes : listed_manuals).push_back(e.name);
  }
  std::vector<std::string> want_deletes(deletes.rbegin(), deletes.rend());
  want_deletes.push_back(old_deletes[2]);  // not yet thirty days old
  EXPECT_EQ(listed_deletes, want_deletes);
  // Of twelve, manuals[11] down to manuals[2] remain.
  EXPECT_EQ(listed_manuals, std::vector<std::string>(manuals.rbegin(), manuals.rbegin() + 10));
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(fs::exists(folder() / old_deletes[i])) << i;

  const auto entries = list_backups(caches.deleted_screens, folder());
  const auto first = std::find_if(entries.begin(), entries.end(),
                                  [&](const BackupEntry& e) { return e.name == deletes[11]; });
  ASSERT_NE(first, entries.end());
  EXPECT_EQ(first->deleted_screen, deleted(11));
  auto manifest = halvane::backup::read_manifest(folder() / deletes[11]);
  ASSERT_TRUE(manifest);
  // A delete backup is told apart by deleted_screen, not by a sixth kind, so its kind stays
  // manual.
  EXPECT_EQ(manifest->kind, BackupKind::manual) << "the kind words stay five";
}
