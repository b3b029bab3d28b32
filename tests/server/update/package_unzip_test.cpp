// Unpacking a release package: what it keeps and what it refuses.

#include "server/update/package_unzip.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fs/read_file.hpp"
#include "server/update/apply_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane_test::zip_file;
using halvane_test::zip_link;

// Unzipped packs raw entries into package.zip, makes an empty staging folder beside it and unpacks
// the one into the other. The first test reads back modes, link targets and content, the second
// expects the offending entry in the error and a folder still empty, and the last unpacks bytes
// that are no archive. Some refused packages begin with a harmless entry, so a check made while
// writing would leave that file behind and be noticed.
struct Unzipped {
  halvane_test::TempDir tmp;
  fs::path into = tmp.root() / "staging";

  quarn_core::Status unzip(const std::vector<halvane_test::RawZipEntry>& entries) {
    tmp.write("package.zip", halvane_test::raw_zip(entries));
    // The refusal test calls is_empty on this folder, which throws when the folder does not exist.
    fs::create_directories(into);
    return halvane::update::unzip_package(tmp.root() / "package.zip", into);
  }
};

TEST(PackageUnzip, KeepsFoldersModesAndLinksInside) {
  Unzipped u;
  // Halvane/lib/up points to ../halvane-bin, which is still inside staging. A parent step is
  // therefore allowed in a link as long as the target stays within.
  const auto done = u.unzip({
      zip_file("Halvane/", "", halvane_test::kUnixFolder),
      zip_file("Halvane/halvane-bin", "#!/bin/sh\n", halvane_test::kUnixProgram),
      zip_file("Halvane/lib/data.txt", "d"),
      zip_link("Halvane/current", "lib/data.txt"),
      zip_link("Halvane/lib/up", "../halvane-bin"),
  });
  ASSERT_TRUE(done) << done.error().joined();
  const fs::path app = u.into / "Halvane";
  EXPECT_EQ(fs::status(app / "halvane-bin").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(app / "lib/data.txt").permissions() & fs::perms::all, fs::perms(0644));
  ASSERT_TRUE(fs::is_symlink(app / "current"));
  EXPECT_EQ(fs::read_symlink(app / "current"), "lib/data.txt");
  EXPECT_EQ(quarn_core::fs::read_whole_file(app / "current").value_or(""), "d");
  EXPECT_EQ(fs::read_symlink(app / "lib/up"), "../halvane-bin");
}

TEST(PackageUnzip, RefusesEveryEntryThatWouldLandOutsideAndWritesNothing) {
  struct Row {
    const char* what;
    std::vector<halvane_test::RawZipEntry> entries;
    const char* named;
  };
  // a/../../x goes one folder down and two up, ending one above staging. here/.. looks like
  // staging itself when read as text, but here leads to staging, so its parent lies outside. The
  // explicit lengths, such as 3 for two dots and a NUL, keep what a plain literal would lose at
  // the NUL.
  const std::vector<Row> rows = {
      {"a parent step", {zip_file("ok.txt", "x"), zip_file("../x", "x")}, "../x"},
      {"a parent step further down", {zip_file("a/../../x", "x")}, "a/../../x"},
      {"an absolute name", {zip_file("/tmp/x", "x")}, "/tmp/x"},
      {"a link climbing out", {zip_link("Halvane/out", "../../etc")}, "Halvane/out"},
      {"an absolute link", {zip_link("out", "/etc/passwd")}, "out"},
      {"an entry below a link", {zip_link("l", "sub"), zip_file("l/x", "x")}, "l/x"},
      {"a link through a link", {zip_link("here", "."), zip_link("away", "here/..")}, "away"},
      // A NUL cuts the text create_symlink is given: ".." would be made.
      {"a link target holding a NUL",
       {zip_link("Halvane/0", std::string("..\0", 3))},
       "Halvane/0"},
      {"a link target with a NUL before its tail",
       {zip_link("l", std::string("../../etc\0/x", 12))},
       "l"},
      // libzip shows the NUL as a blank; the stored name still holds it.
      {"a name holding a NUL",
       {zip_file("ok.txt", "x"), zip_file(std::string("bin/srv.py\0.txt", 15), "x")},
       "bin/srv.py .txt"},
      {"a folder name holding a NUL", {zip_file(std::string("a\0/b", 4), "x")}, "a /b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Unzipped u;
    const auto done = u.unzip(row.entries);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().joined(),
              std::string("解开安装包失败：包里有不安全的路径（") + row.named + "）");
    EXPECT_TRUE(fs::is_empty(u.into)) << "nothing is written before every entry passed";
  }
}

TEST(PackageUnzip, ANonZipFailsWithTheArchiveError) {
  Unzipped u;
  u.tmp.write("package.zip", "not a zip");
  const auto done = halvane::update::unzip_package(u.tmp.root() / "package.zip", u.into);
  ASSERT_FALSE(done);
  // message() is the outer text alone; the archive's own reason is kept among the causes, and its
  // wording is left open.
  EXPECT_EQ(done.error().message(), "解开安装包失败");
  EXPECT_FALSE(done.error().causes().empty());
}

}  // namespace
