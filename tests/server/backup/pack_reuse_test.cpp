// A backup after an earlier one copies the entries of unchanged files from
// the earlier package. Whatever changed between the two, and whatever became
// of the earlier package, the new package must be the project as it stands:
// every file with its bytes, digests that match, the counts of its files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "server/backup/backup_store.hpp"
#include "server/backup/package_reader.hpp"
#include "server/backup/package_writer.hpp"
#include "server/backup/project_file_set.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::backup::BackupKind;
using halvane::backup::BackupOutcome;
using halvane_test::ProjectDir;
using halvane_test::ScreenBuilder;

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Files are settled an hour after they were written; `fresh` sees them as
// just written.
std::int64_t hour_ahead_ms() { return quarn_core::system_clock().now_ms() + 3'600'000; }

// The package opens with every digest checked and holds exactly the files
// on disk, with the counts validation gives them.
void expect_project_as_it_stands(const fs::path& data_dir, const BackupOutcome& made) {
  ASSERT_TRUE(made.file);
  auto opened = halvane::backup::open_package(file_bytes(data_dir / "backups" / *made.file));
  ASSERT_TRUE(opened) << opened.error().joined();
  auto on_disk = halvane::backup::read_project_files(data_dir);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(opened->files, *on_disk);
  std::vector<std::string> problems;
  auto validated = halvane::backup::validate_project_files(*on_disk, false, problems);
  ASSERT_TRUE(validated);
  EXPECT_EQ(opened->manifest.summary, halvane::backup::project_summary(*validated));
  EXPECT_EQ(made.summary, opened->manifest.summary);
}

void lay_out(const ProjectDir& p) {
  p.tags({halvane_test::tag_named("T1"), halvane_test::tag_named("T2")});
  p.screen(ScreenBuilder("a", "画面A").unit("u1", "泵", {"T1"}));
  p.screen(ScreenBuilder("b", "画面B").unit("u2", "阀", {"T2"}));
  p.screen(ScreenBuilder("c", "画面C"));
}

class PackReuse : public ::testing::Test {
 protected:
  PackReuse() { lay_out(project); }

  BackupOutcome backup() {
    auto made = halvane::backup::make_backup(caches, tmp.data_dir(), BackupKind::manual, clock);
    EXPECT_TRUE(made) << made.error().joined();
    return made && made->file ? *made : BackupOutcome{};
  }

  [[nodiscard]] fs::path package(const BackupOutcome& made) const {
    return tmp.data_dir() / "backups" / made.file.value_or("none");
  }

  void expect_project_as_it_stands(const BackupOutcome& made) const {
    ::expect_project_as_it_stands(tmp.data_dir(), made);
  }

  halvane_test::TempDir tmp;
  ProjectDir project{tmp.data_dir()};
  halvane_test::ManualClock clock{hour_ahead_ms()};
  halvane::backup::BackupCaches caches;
};

struct ChangeRow {
  const char* name;
  std::function<void(const ProjectDir&)> change;
  std::size_t copied;  // of the second backup
};

TEST(PackReuseChanges, SecondPackageHoldsTheProjectAfterEachKindOfChange) {
  halvane_test::ManualClock clock{hour_ahead_ms()};
  // Four files before: tags.json and three screens.
  const std::vector<ChangeRow> rows = {
      {"nothing", [](const ProjectDir&) {}, 4},
      {"a screen rewritten in place, same size",
       [](const ProjectDir& p) { p.screen(ScreenBuilder("a", "画面X").unit("u1", "泵", {"T1"})); },
       3},
      {"a screen grown", [](const ProjectDir& p) {
         p.screen(ScreenBuilder("b", "画面B").unit("u2", "阀", {"T2"}).unit("u3", "罐"));
       }, 3},
      {"a screen removed", [](const ProjectDir& p) { fs::remove_all(p.project() / "screens/c"); },
       3},
      {"a screen added", [](const ProjectDir& p) { p.screen(ScreenBuilder("d", "画面D")); }, 4},
      {"the tag table changed",
       [](const ProjectDir& p) { p.tags({halvane_test::tag_named("T1")}); }, 3},
      {"a screen made unreadable",
       [](const ProjectDir& p) { p.raw("project/screens/b/screen.json", "{not json"); }, 3},
      {"a screen replaced through a rename",
       [](const ProjectDir& p) {
         const fs::path file = p.screen_file("c");
         const std::string bytes = file_bytes(file);
         fs::remove(file);
         p.raw("project/screens/c/screen.json", bytes);
       },
       3},
  };
  for (const ChangeRow& row : rows) {
    SCOPED_TRACE(row.name);
    halvane_test::TempDir dir;
    ProjectDir p{dir.data_dir()};
    lay_out(p);
    halvane::backup::BackupCaches caches;
    auto first = halvane::backup::make_backup(caches, dir.data_dir(), BackupKind::manual, clock);
    ASSERT_TRUE(first && first->file);
    EXPECT_EQ(first->copied_entries, 0U);
    row.change(p);
    auto second = halvane::backup::make_backup(caches, dir.data_dir(), BackupKind::manual, clock);
    ASSERT_TRUE(second && second->file);
    EXPECT_EQ(second->copied_entries, row.copied);

    expect_project_as_it_stands(dir.data_dir(), *second);
  }
}

struct HarmRow {
  const char* name;
  std::function<void(const fs::path& earlier)> harm;
};

TEST_F(PackReuse, AnEarlierPackageNoLongerAsWrittenIsNotCopiedFrom) {
  const std::vector<HarmRow> rows = {
      {"removed", [](const fs::path& e) { fs::remove(e); }},
      {"overwritten with other bytes",
       [](const fs::path& e) { std::ofstream(e, std::ios::trunc) << "not a zip"; }},
      {"truncated", [](const fs::path& e) { fs::resize_file(e, fs::file_size(e) / 2); }},
      {"replaced by another package",
       [](const fs::path& e) {
         const halvane::backup::ProjectFiles other{{"tags.json", "[]"}};
         ASSERT_TRUE(halvane::backup::write_package(e, BackupKind::manual, other, {}, {}));
       }},
  };
  for (const HarmRow& row : rows) {
    SCOPED_TRACE(row.name);
    const BackupOutcome first = backup();
    ASSERT_TRUE(first.file);
    row.harm(package(first));
    project.screen(ScreenBuilder("c", "画面Y"));
    const BackupOutcome second = backup();
    ASSERT_TRUE(second.file);
    EXPECT_EQ(second.copied_entries, 0U);
    expect_project_as_it_stands(second);
    // And the package after it copies from the new one again.
    const BackupOutcome third = backup();
    EXPECT_EQ(third.copied_entries, 4U);
    expect_project_as_it_stands(third);
  }
}

TEST_F(PackReuse, FilesWrittenWithinTheLastSecondAreReadAgain) {
  // The clock at the moment the files were written: a write within the same
  // tick of the file system clock may leave their times as they were.
  clock.set_ms(quarn_core::system_clock().now_ms());
  ASSERT_TRUE(backup().file);
  const BackupOutcome second = backup();
  EXPECT_EQ(second.copied_entries, 0U);
  expect_project_as_it_stands(second);
  // Once they are old enough they are known by their versions.
  clock.set_ms(hour_ahead_ms());
  const BackupOutcome third = backup();
  EXPECT_EQ(third.copied_entries, 0U);  // the versions were not trusted before
  const BackupOutcome fourth = backup();
  EXPECT_EQ(fourth.copied_entries, 4U);
  expect_project_as_it_stands(fourth);
}

// What is copied is what the caches handed in saw written: another state's
// caches over the same folder know nothing of it and pack everything, and
// the caches that made a package copy from it whatever backups came between.
TEST_F(PackReuse, OnlyTheCachesThatWroteAPackageCopyFromIt) {
  ASSERT_TRUE(backup().file);
  halvane::backup::BackupCaches other;
  auto by_other = halvane::backup::make_backup(other, tmp.data_dir(), BackupKind::manual, clock);
  ASSERT_TRUE(by_other && by_other->file) << (by_other ? "" : by_other.error().joined());
  EXPECT_EQ(by_other->copied_entries, 0U);
  expect_project_as_it_stands(*by_other);
  const BackupOutcome again = backup();
  EXPECT_EQ(again.copied_entries, 4U);
  expect_project_as_it_stands(again);
}

}  // namespace
