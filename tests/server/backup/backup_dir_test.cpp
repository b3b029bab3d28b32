/*
 * Checks how backup files are recognised by name and how a folder of them is listed. Names go both
 * ways: a table of texts is parsed, and a name made from a kind and a clock is parsed back. The
 * folder tests put real files into a temporary directory, open a reader on it and call next()
 * until it gives nothing, then sort what came out, since no order is promised. A directory that
 * does not exist shows as an error from open, not as an empty listing.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "server/backup/backup_dir.hpp"
#include "server/backup/backup_name.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::backup::BackupDirEntry;
using halvane::backup::BackupDirReader;
using halvane::backup::BackupKind;
using halvane::backup::BackupName;
using halvane::backup::parse_backup_name;
using quarn_core::LocalTime;

TEST(BackupName, Parse) {
  struct Case {
    const char* name;
    std::optional<BackupName> want;
  };
  // Counters go up to the largest 32-bit value: 4294967295 is read and 4294967296 is refused, not
  // wrapped to 0. One plus sign before the digits is accepted, as in -+4, but a lone sign, an
  // empty counter or a second hyphen is not. The date is checked against the calendar, leap years
  // included: 29 February exists in 2024 but not in 2023 or 2100. In 086000 the minute is 60.
  const Case cases[] = {
      {"project-20240315-083005-auto.quarn.zip",
       BackupName{{2024, 3, 15, 8, 30, 5}, BackupKind::auto_}},
      {"project-20231231-235959-manual.quarn.zip",
       BackupName{{2023, 12, 31, 23, 59, 59}, BackupKind::manual}},
      {"project-20240229-000000-preimport.quarn.zip",
       BackupName{{2024, 2, 29, 0, 0, 0}, BackupKind::preimport}},
      {"project-20000101-120000-preupdate.quarn.zip",
       BackupName{{2000, 1, 1, 12, 0, 0}, BackupKind::preupdate}},
      {"project-20240101-000000-export.quarn.zip",
       BackupName{{2024, 1, 1, 0, 0, 0}, BackupKind::export_}},
      // A counter after the kind; 1 without one.
      {"project-20240315-083005-auto-3.quarn.zip",
       BackupName{{2024, 3, 15, 8, 30, 5}, BackupKind::auto_, 3}},
      {"project-20240315-083005-manual-+4.quarn.zip",
       BackupName{{2024, 3, 15, 8, 30, 5}, BackupKind::manual, 4}},
      {"project-20240315-083005-manual-4294967295.quarn.zip",
       BackupName{{2024, 3, 15, 8, 30, 5}, BackupKind::manual, 4294967295U}},
      {"project-20240315-083005-manual-4294967296.quarn.zip", std::nullopt},
      {"project-20240315-083005-manual-.quarn.zip", std::nullopt},
      {"project-20240315-083005-manual-+.quarn.zip", std::nullopt},
      {"project-20240315-083005-manual-x2.quarn.zip", std::nullopt},
      {"project-20240315-083005-manual-2-3.quarn.zip", std::nullopt},
      {"project-20240315-083005-manual--2.quarn.zip", std::nullopt},
      {"project-20240315-083005-auto-3.QUARN.ZIP", std::nullopt},
      {"project-20240315-083005.quarn.zip", std::nullopt},
      {"project-20240315-083005-weekly-2.quarn.zip", std::nullopt},
      // Kind words are exact.
      {"project-20240315-083005-daily.quarn.zip", std::nullopt},
      {"project-20240315-083005-AUTO.quarn.zip", std::nullopt},
      {"project-20240315-083005-.quarn.zip", std::nullopt},
      // Digit counts and separators.
      {"project-2024315-083005-auto.quarn.zip", std::nullopt},
      {"project-202403150-83005-auto.quarn.zip", std::nullopt},
      {"project-20240315-83005-auto.quarn.zip", std::nullopt},
      {"project-2024031a-083005-auto.quarn.zip", std::nullopt},
      {"project-20240315_083005-auto.quarn.zip", std::nullopt},
      // Dates and times that do not exist.
      {"project-20230229-083005-auto.quarn.zip", std::nullopt},
      {"project-21000229-083005-auto.quarn.zip", std::nullopt},
      {"project-20241301-083005-auto.quarn.zip", std::nullopt},
      {"project-20240400-083005-auto.quarn.zip", std::nullopt},
      {"project-20240315-240000-auto.quarn.zip", std::nullopt},
      {"project-20240315-086000-auto.quarn.zip", std::nullopt},
      // Prefix and suffix.
      {"project-20240315-083005-auto.zip", std::nullopt},
      {"project-20240315-083005-auto.quarn.zip.part", std::nullopt},
      {"Project-20240315-083005-auto.quarn.zip", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_backup_name(c.name), c.want);
  }
}

TEST(BackupName, KindWordsAndMadeNames) {
  EXPECT_EQ(halvane::backup::kind_from_word("preupdate"), BackupKind::preupdate);
  EXPECT_EQ(halvane::backup::kind_from_word("Auto"), std::nullopt);
  EXPECT_EQ(halvane::backup::kind_from_word(""), std::nullopt);

  // 2026-03-05T01:02:03Z at +08:00.
  const halvane_test::ManualClock clock(1'772'672'523'000, 8 * 3600);
  const std::string plain = halvane::backup::backup_file_name(BackupKind::preimport, clock);
  EXPECT_EQ(plain, "project-20260305-090203-preimport.quarn.zip");
  // The counter goes between the kind and the suffix, the place where the parser looks for it.
  const std::string counted = halvane::backup::counted_backup_name(plain, 2);
  EXPECT_EQ(counted, "project-20260305-090203-preimport-2.quarn.zip");
  // What is made reads back.
  EXPECT_EQ(parse_backup_name(counted),
            (BackupName{{2026, 3, 5, 9, 2, 3}, BackupKind::preimport, 2}));
}

// Sets a file's (or a link's own) modification time and returns it as the
// listing should show it.
LocalTime set_mtime(const fs::path& p, time_t at) {
  // utimensat takes the access time first and the modification time second; both get the same
  // whole second.
  const struct timespec times[2] = {{at, 0}, {at, 0}};
  // Without AT_SYMLINK_NOFOLLOW the call would go to the link's target, and fail for a link whose
  // target does not exist.
  EXPECT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  return quarn_core::local_time_of(std::int64_t{at} * 1000);
}

TEST(BackupDir, ListsBackupsAndSkipsTheRest) {
  halvane_test::TempDir tmp;
  const fs::path dir = tmp.root() / "backups";
  const std::string auto_name = "project-20240315-083005-auto.quarn.zip";
  const std::string link_name = "project-20240101-000000-manual.quarn.zip";
  const std::string target = "gone/project-missing.quarn.zip";

  // The file has to be written before the link is made, as the write creates the folder. Its
  // modification time, 9 March 2024 in UTC, is not the 15 March of its name, so a listing that
  // mixed up at and modified would fail.
  const LocalTime auto_mtime = set_mtime(tmp.write("backups/" + auto_name, "12345"), 1710000000);
  fs::create_symlink(target, dir / link_name);
  const LocalTime link_mtime = set_mtime(dir / link_name, 1700000000);
  tmp.write("backups/project-20240315-083005-weekly.quarn.zip", "x");
  tmp.write("backups/project-2024031-083005-auto.quarn.zip", "x");
  // The byte 0xff cannot occur in UTF-8; here it also makes the kind word differ from auto.
  tmp.write("backups/project-20240315-083005-auto\xff.quarn.zip", "x");
  tmp.write("backups/project-20240315-083005-auto.quarn.zip.tmp", "x");
  tmp.write("backups/notes.txt", "x");

  auto reader = BackupDirReader::open(dir);
  ASSERT_TRUE(reader) << reader.error().message();
  std::vector<BackupDirEntry> got;
  while (auto e = reader->next()) got.push_back(std::move(*e));
  EXPECT_FALSE(reader->next());  // stays at the end
  // Directory order is unspecified. Sorted by name, the link of 20240101 comes before the file of
  // 20240315, which fixes got[0] and got[1].
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

  ASSERT_EQ(got.size(), 2u);
  const BackupDirEntry& link = got[0];
  EXPECT_EQ(link.name, link_name);
  EXPECT_EQ(link.at, (LocalTime{2024, 1, 1, 0, 0, 0}));
  EXPECT_EQ(link.kind, BackupKind::manual);
  EXPECT_EQ(link.label, "手动");
  // A symbolic link's own size is the length of the path it stores, here 30 bytes.
  EXPECT_EQ(link.size, target.size());  // the link itself, not its missing target
  EXPECT_EQ(link.modified, link_mtime);

  const BackupDirEntry& file = got[1];
  EXPECT_EQ(file.name, auto_name);
  EXPECT_EQ(file.at, (LocalTime{2024, 3, 15, 8, 30, 5}));
  EXPECT_EQ(file.kind, BackupKind::auto_);
  EXPECT_EQ(file.label, "定时");
  EXPECT_EQ(file.size, 5u);
  EXPECT_EQ(file.modified, auto_mtime);
}

TEST(BackupDir, LabelsOfEveryKind) {
  halvane_test::TempDir tmp;
  const std::pair<const char*, const char*> kinds[] = {{"auto", "定时"},
                                                       {"manual", "手动"},
                                                       {"preimport", "导入前"},
                                                       {"preupdate", "升级前"},
                                                       {"export", "导出"}};
  for (const auto& [word, label] : kinds) {
    tmp.write(std::string("b/project-20240315-083005-") + word + ".quarn.zip", "");
  }
  auto reader = BackupDirReader::open(tmp.root() / "b");
  ASSERT_TRUE(reader);
  std::vector<std::pair<std::string, std::string>> got;
  while (auto e = reader->next()) {
    // Cuts the name after its last hyphen, so project-20240315-083005-auto.quarn.zip gives
    // auto.quarn.zip. The label is copied into a string that outlives the entry.
    got.emplace_back(e->name.substr(e->name.rfind('-') + 1), std::string(e->label));
  }
  std::sort(got.begin(), got.end());
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& [word, label] : kinds)
    want.emplace_back(std::string(word) + ".quarn.zip", label);
  // Both lists need the same order: sorted by word, export comes before manual, unlike in the
  // table.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(BackupDir, MissingDirectoryIsAnError) {
  halvane_test::TempDir tmp;
  auto reader = BackupDirReader::open(tmp.root() / "nope");
  ASSERT_FALSE(reader);
  // The message is the system's text for ENOENT.
  EXPECT_EQ(reader.error().message(), "No such file or directory");
}

}  // namespace
