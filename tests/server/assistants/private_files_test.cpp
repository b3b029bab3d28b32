// Backup copies and owner-only writes of assistants' files.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "server/assistants/json_config.hpp"
#include "server/assistants/private_files.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ca = halvane::assistants;

// Returns the permission bits with setuid, setgid and sticky, without the file type. When stat
// fails the zeroed struct gives 0, which cannot match the expected 0600.
mode_t private_mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(BackupConfigFile, NamesTheCopyByTheSecondAndNeverReplacesOne) {
  halvane_test::TempDir tmp;
  // The 999 milliseconds show that the name uses whole seconds rounded down: 1767225600999 gives
  // 1767225600, not 1767225601.
  halvane_test::ManualClock clock(1'767'225'600'999);
  const auto path = tmp.write("home/.claude.json", "original");
  ::chmod(path.c_str(), 0644);

  const auto first = ca::backup_config_file(path, clock);
  ASSERT_TRUE(first) << first.error().message();
  // The result has two layers: the outer one tells whether the call failed, the inner one whether
  // there was a file to copy. Both are checked before the path is read.
  ASSERT_TRUE(*first);
  EXPECT_EQ(**first, tmp.root() / "home/.claude.json.quarn-bak-1767225600");
  EXPECT_EQ(private_mode_of(**first), 0600u);

  tmp.write("home/.claude.json", "second");
  // The clock has not moved, so the plain name is taken and the copy gets the suffix "-2".
  const auto second = ca::backup_config_file(path, clock);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, tmp.root() / "home/.claude.json.quarn-bak-1767225600-2");
  EXPECT_EQ(tmp.read(**first), "original");
  EXPECT_EQ(tmp.read(**second), "second");

  // A time before 1970 must not put a minus sign in the name; -5 ms gives 0.
  clock.set_ms(-5);
  const auto before_1970 = ca::backup_config_file(path, clock);
  ASSERT_TRUE(before_1970 && *before_1970);
  EXPECT_EQ((*before_1970)->filename(), ".claude.json.quarn-bak-0");
}

// The second update backs up what the first one wrote. Under one shared name it would overwrite
// the only copy of the user's text, so the first backup must still hold it byte for byte, comment
// included.
TEST(BackupConfigFile, TwoAddsInOneSecondKeepTheUsersOriginal) {
  halvane_test::TempDir tmp;
  halvane_test::ManualClock clock;
  const auto path = tmp.write("home/mcp.json", "{\"mine\": true} // my comment");
  for (int i = 0; i < 2; ++i) {
    const auto r = ca::update_json_config(path, "http://127.0.0.1:8620/mcp",
                                          ca::McpEntryStyle::TypeUrl, false, clock);
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(tmp.read("home/mcp.json.quarn-bak-1767225600"), "{\"mine\": true} // my comment");
  EXPECT_TRUE(fs::exists(tmp.root() / "home/mcp.json.quarn-bak-1767225600-2"));
}

TEST(BackupConfigFile, NothingForWhatIsNoRegularFileAndTheErrorOverAFailedCopy) {
  halvane_test::TempDir tmp;
  halvane_test::ManualClock clock;
  fs::create_directories(tmp.root() / "home/folder.json");
  // Neither a missing path nor a folder is an error: the call succeeds and holds no path.
  for (const auto& p : {tmp.root() / "home/missing.json", tmp.root() / "home/folder.json"}) {
    const auto r = ca::backup_config_file(p, clock);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::nullopt) << p;
  }

  // The backup name is taken by a dangling link: no copy through it.
  const auto path = tmp.write("home/a.json", "x");
  // A check that follows links would call this name free, and writing to it would create
  // `nowhere`. The copy has to move on to "-2" and leave the link's target uncreated.
  fs::create_symlink(tmp.root() / "nowhere", tmp.root() / "home/a.json.quarn-bak-1767225600");
  const auto linked = ca::backup_config_file(path, clock);
  ASSERT_TRUE(linked && *linked);
  EXPECT_EQ((*linked)->filename(), "a.json.quarn-bak-1767225600-2");
  EXPECT_FALSE(fs::exists(tmp.root() / "nowhere"));
}

TEST(WritePrivateFile, IsOwnerOnlyAlsoOverAWiderFileAndCreatesNoFolder) {
  halvane_test::TempDir tmp;
  const auto path = tmp.write("home/mcp.json", "old");
  ::chmod(path.c_str(), 0644);
  // The file starts as 0644, so keeping the old mode would show in the check below.
  ASSERT_TRUE(ca::write_private_file(path, "new"));
  EXPECT_EQ(tmp.read(path), "new");
  EXPECT_EQ(private_mode_of(path), 0600u);

  ASSERT_TRUE(ca::write_private_file(tmp.root() / "home/fresh.json", "n"));
  EXPECT_EQ(private_mode_of(tmp.root() / "home/fresh.json"), 0600u);

  // The write goes through a temporary file, and with no parent folder that first step already
  // fails. The missing folders must not appear as a side effect.
  const auto missing = ca::write_private_file(tmp.root() / "home/no/such/file.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(tmp.root() / "home/no"));
  EXPECT_NE(missing.error().message().find("创建临时文件失败"), std::string::npos)
      << missing.error().message();
}

}  // namespace
