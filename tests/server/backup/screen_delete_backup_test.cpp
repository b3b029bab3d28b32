// The screen delete with the real backup package: the package it makes and
// names, a clean-up save that fails after the backup, a padded id, the
// delete's file work off the I/O threads with the project lock held, a
// cross-site delete, and two deletes racing for one screen.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/support/screen_api_fixture.hpp"
#include "server/backup/backup_store.hpp"
#include "server/backup/package_reader.hpp"
#include "server/backup/delete_backup.hpp"
#include "server/project/screens.hpp"
#include "support/app/fake_delete_backup.hpp"
#include "support/project_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane_test::HttpReply;
using halvane_test::ProjectDir;
using halvane_test::ScreenApi;
using halvane_test::ScreenBuilder;
using halvane_test::TestClient;

// Gives bare file names in no particular order, so a test checks that there is exactly one before
// it uses the first.
std::vector<std::string> packages(const fs::path& data_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a backups folder that does not exist yet gives an empty list instead of
  // an exception. The refused cross-site delete relies on this, since no package has been made by
  // then.
  for (const auto& e : fs::directory_iterator(data_dir / "backups", ec))
    out.push_back(e.path().filename().string());
  return out;
}

// Every regular file below `root` with its bytes.
std::string snapshot_of(const std::string& body) {
  // The raw string needs its own delimiter because the pattern itself holds a closing bracket
  // followed by a quote, which would end a plain raw string early.
  static const std::regex name(R"re("backup_snapshot":"([^"]*)")re");
  std::smatch m;
  // A reply without the field, or with null in it, gives an empty name, since the pattern wants a
  // quoted value.
  return std::regex_search(body, m, name) ? m[1].str() : "";
}

TEST(ScreenDeleteBackup, MakesOneManualPackageNamedInTheReply) {
  ScreenApi api;
  ProjectDir project(api.dir.data_dir());
  project.screen(ScreenBuilder("main", "主画面").unit("p-1", "泵", {"t1"}).build());
  project.screen(ScreenBuilder("other", "其他").build());
  // Read before the delete, because the file is gone afterwards and the package has to hold these
  // exact bytes.
  const std::string main_bytes = ProjectDir::bytes(project.screen_file("main"));
  api.start();

  const auto r = api.request("DELETE", "/api/screens/main");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto made = packages(api.dir.data_dir());
  ASSERT_EQ(made.size(), 1u);
  // The whole name must match: eight digits, six digits and the manual marker. A package of
  // another kind, or a name with a folder in front, fails.
  EXPECT_TRUE(std::regex_match(made[0], std::regex(R"(project-\d{8}-\d{6}-manual\.quarn\.zip)")))
      << made[0];
  EXPECT_EQ(snapshot_of(r.body), made[0]) << "the file name, not a path: " << r.body;
  EXPECT_FALSE(fs::exists(project.project() / "screens/main"));

  auto opened = halvane::backup::open_package(
      ProjectDir::bytes(api.dir.data_dir() / "backups" / made[0]));
  ASSERT_TRUE(opened) << opened.error().joined();
  // Asserted first because at() throws for a missing key.
  ASSERT_TRUE(opened->files.contains("screens/main/screen.json"));
  EXPECT_EQ(opened->files.at("screens/main/screen.json"), main_bytes);

  // The screen is already gone, so this request has to be turned down before the backup step. The
  // package count stays at one.
  const auto again = api.request("DELETE", "/api/screens/main");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(packages(api.dir.data_dir()).size(), 1u) << "no package for a missing screen";
}

// The clean-up runs before the folder goes, so a clean-up that cannot be
// saved leaves the screen and names the package already made.
TEST(ScreenDeleteBackup, CleanupSaveThatFailsNamesThePackageAndKeepsTheScreen) {
  ScreenApi api;
  ProjectDir project(api.dir.data_dir());
  project.screen(ScreenBuilder("main", "主画面").build());
  // Loads, but fails validation once it is saved: its title is too long.
  auto linking = ScreenBuilder("child", std::string(61, 'x')).parent("main").build();
  // The child names main as its parent, so the clean-up has to change and save it, and that save
  // is what fails on the 61-character title.
  project.screen(linking);
  // Taken once both screens are in place, so the comparison at the end covers main and child
  // alike: neither a removed folder nor a half-done clean-up would pass.
  const auto before = halvane_test::ProjectDir::files_below(project.project() / "screens");
  api.start();

  const auto r = api.request("DELETE", "/api/screens/main?cleanup_related=true");
  EXPECT_EQ(r.status, 400u);
  const auto made = packages(api.dir.data_dir());
  ASSERT_EQ(made.size(), 1u) << "the package stays";
  // The expected text is built around the package found on disk, which ties the name in the error
  // to the real file. Only the start is compared, leaving the validation details after it open.
  const std::string start = "{\"error\":\"画面 main 未删除（删除前备份 " + made[0] +
                            "）：清理关联的报警规则、OEE 设备或下钻链接失败：画面 child 校验未通过";
  EXPECT_TRUE(r.body.starts_with(start)) << r.body;
  EXPECT_EQ(halvane_test::ProjectDir::files_below(project.project() / "screens"), before);
}

TEST(ScreenDeleteBackup, PaddedIdCleansTheReferencesToTheStoredId) {
  ScreenApi api;
  ProjectDir project(api.dir.data_dir());
  project.screen(ScreenBuilder("s1", "一").unit("u1", "泵").build());
  project.screen(ScreenBuilder("s2", "二").parent("s1").unit("u1", "阀").build());
  api.start();

  // The path decodes to " s1 " with a blank on each side. The reply repeats the id as it was sent,
  // while the clean-up must still find s2, whose parent is stored as plain "s1".
  const auto r = api.request("DELETE", "/api/screens/%20s1%20?cleanup_related=true");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(r.body.starts_with(R"({"ok":true,"deleted_id":" s1 ",)")) << r.body;
  // One reference is counted, the parent link in s2. The closing brace in the searched text also
  // pins this field as the last in the reply.
  EXPECT_NE(r.body.find(R"("cleaned_screen_refs":1})"), std::string::npos) << r.body;
  // Loaded from disk again, so the check covers what was saved and not just what the reply claims.
  auto s2 = halvane::project::load_screen(api.dir.data_dir(), "s2");
  ASSERT_TRUE(s2);
  EXPECT_FALSE(s2->parent_screen_id.has_value());
}

// The backup packs the whole project; while it runs the server answers other
// requests, and a second delete waits for the project lock.
TEST(ScreenDeleteBackup, ABlockedBackupHoldsTheLockButNotTheServer) {
  ScreenApi api;
  ProjectDir project(api.dir.data_dir());
  project.screen(ScreenBuilder("a", "甲").build());
  project.screen(ScreenBuilder("b", "乙").build());
  std::promise<void> release;
  // A shared future can be copied into the callback below, which captures by value; a plain future
  // or promise cannot. For the same reason the counter and the other promise sit behind shared
  // pointers.
  std::shared_future<void> released = release.get_future().share();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto first_entered = std::make_shared<std::promise<void>>();
  const auto caches = api.state->backup_caches;
  api.state->delete_backup = halvane_test::backup_by([=](const fs::path& data_dir) -> quarn_core::Result<std::string> {
    // Only the first call signals and blocks. The second goes straight to the real backup, so the
    // second delete can finish once it has the lock.
    if (++*calls == 1) {
      first_entered->set_value();
      released.wait();
    }
    // Both calls end in the real backup, which is why two packages are expected at the end.
    return halvane::backup::backup_before_delete(*caches, data_dir);
  });
  api.start();

  auto first = std::async(std::launch::async, [&] {
    TestClient client(api.port());
    return client.request("DELETE", "/api/screens/a");
  });
  // From here on the first delete is inside its backup. Starting the second any earlier could let
  // it take the lock first and be the one that blocks.
  first_entered->get_future().wait();
  std::atomic<bool> second_done{false};
  auto second = std::async(std::launch::async, [&] {
    TestClient client(api.port());
    auto reply = client.request("DELETE", "/api/screens/b");
    second_done = true;
    return reply;
  });

  TestClient other(api.port());
  // This answer comes while the first delete's backup is still blocked, so the backup cannot be
  // occupying the threads that serve requests.
  EXPECT_EQ(other.request("GET", "/api/health").status, 200u);
  // Gives the second delete time to arrive and, if nothing held it back, to finish or to enter the
  // backup, which would raise the call count to 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_done) << "the second delete went ahead without the lock";
  EXPECT_EQ(*calls, 1);

  // The checks above are EXPECT and not ASSERT so that this line is reached after a failure. An
  // early return would wait in the destructors of the two async futures while the first backup
  // still waits for this release.
  release.set_value();
  EXPECT_EQ(first.get().status, 200u);
  EXPECT_EQ(second.get().status, 200u);
  EXPECT_EQ(*calls, 2);
  EXPECT_EQ(packages(api.dir.data_dir()).size(), 2u);
}

TEST(ScreenDeleteBackup, CrossSiteAndRacingDeletes) {
  ScreenApi api;
  ProjectDir project(api.dir.data_dir());
  project.screen(ScreenBuilder("s1", "一").build());
  api.start();

  // A foreign Origin is refused before anything is done: the two checks below find the screen file
  // in place and no package made.
  const auto refused =
      api.request("DELETE", "/api/screens/s1", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(refused.status, 403u) << refused.body;
  EXPECT_TRUE(fs::exists(project.screen_file("s1")));
  EXPECT_TRUE(packages(api.dir.data_dir()).empty());

  // Each racer has its own client, so the two requests travel on separate connections and can
  // overlap.
  const auto race = [&] {
    TestClient client(api.port());
    return client.request("DELETE", "/api/screens/s1").status;
  };
  auto one = std::async(std::launch::async, race);
  auto two = std::async(std::launch::async, race);
  // Either request may win, so the statuses are compared without regard to order: one 200 and one
  // 404.
  std::multiset<unsigned> statuses{one.get(), two.get()};
  EXPECT_EQ(statuses, (std::multiset<unsigned>{200u, 404u}));
  // The loser must find the screen missing before it makes a backup. A check made only ahead of
  // the lock could let both through and leave two packages.
  EXPECT_EQ(packages(api.dir.data_dir()).size(), 1u);
  EXPECT_FALSE(fs::exists(project.project() / "screens/s1"));
}

}  // namespace

// Each delete's package holds its screen and names it, whatever the count
// of other manual backups: twelve deletes after ten manual backups keep all
// twelve screens restorable, and the ten stay too.
TEST(ScreenDeleteBackup, TwelveDeletesKeepTwelveScreensRestorable) {
  ScreenApi api;
  ProjectDir project(api.dir.data_dir());
  // Kept by screen id from before the deletes, for comparison with the packages later. The map
  // also sets the order of the deletes, which is by text: s0, s1, s10, s11, s2 and so on.
  std::map<std::string, std::string> bytes;
  for (int i = 0; i < 12; ++i) {
    const std::string id = "s" + std::to_string(i);
    project.screen(ScreenBuilder(id, "画面" + std::to_string(i)).build());
    bytes[id] = ProjectDir::bytes(project.screen_file(id));
  }
  std::set<std::string> manuals;
  // These are made by calling the backup code directly, before the server starts, so ten manual
  // packages are already there at the first delete.
  for (int i = 0; i < 10; ++i) {
    auto made = halvane::backup::make_backup(*api.state->backup_caches, api.dir.data_dir(),
                                             halvane::backup::BackupKind::manual);
    ASSERT_TRUE(made && made->file);
    manuals.insert(*made->file);
  }
  api.start();

  std::map<std::string, std::string> package_of;
  for (const auto& [id, _] : bytes) {
    const auto r = api.request("DELETE", "/api/screens/" + id);
    ASSERT_EQ(r.status, 200u) << r.body;
    package_of[id] = snapshot_of(r.body);
  }
  // The packages are opened only after all twelve deletes, so one that a later delete had pushed
  // out would be noticed.
  const fs::path folder = api.dir.data_dir() / "backups";
  for (const auto& [id, name] : package_of) {
    auto opened = halvane::backup::open_package(ProjectDir::bytes(folder / name));
    ASSERT_TRUE(opened) << id << ": " << name;
    const std::string key = "screens/" + id + "/screen.json";
    ASSERT_TRUE(opened->files.contains(key)) << name;
    EXPECT_EQ(opened->files.at(key), bytes[id]);
    // The manifest has to name the deleted screen as well, beyond the package merely containing
    // its file.
    ASSERT_TRUE(opened->manifest.deleted_screen) << name;
    EXPECT_EQ(opened->manifest.deleted_screen->id, id);
  }
  for (const auto& name : manuals) EXPECT_TRUE(fs::exists(folder / name)) << name;
}
