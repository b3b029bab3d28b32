// POST /api/backup/open-dir with a fake folder opener first on PATH, and
// POST /api/system/clear-logs over a logs folder of several days.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "server/backup/backup_settings.hpp"
#include "server/backup_api/backup_api_fixture.hpp"
#include "server/support/fake_opener.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::backup::BackupSettings;
using halvane_test::BackupApi;
using halvane_test::EnvGuard;
using halvane_test::FakeOpener;

// Each row gets its own BackupApi, so no folder or stored setting carries over from the row
// before. With no dir stored, or one of blanks alone, the expected folder is backups under the
// data dir; otherwise it is the stored path without its outer blanks.
TEST(OpenBackupDir, CreatesTheFolderAndOpensIt) {
  struct Row {
    const char* name;
    std::optional<std::string> dir;  // stored; {root} is the test's folder
    bool remote;
  };
  const Row rows[] = {
      {"the default folder, missing", std::nullopt, false},
      {"a dir with blanks around it", " {root}/外部/备份 ", false},
      {"a dir of blanks", "   ", false},
      {"another computer", std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BackupApi api;
    FakeOpener opener(api.tmp.root());
    // PATH becomes the fake's bin folder alone, so a lookup by name finds the fake and no real
    // desktop opener. The guard comes after the opener because it needs that path.
    EnvGuard path("PATH", opener.bin().string());
    fs::path folder = api.data_dir() / "backups";
    if (row.dir) {
      std::string dir = *row.dir;
      // The table can't know the temp root, so the marker's 6 characters are swapped for it here.
      // The outer blanks stay in the stored text while the expected folder is built without them,
      // which is how the row shows trimming.
      if (const auto at = dir.find("{root}"); at != std::string::npos) {
        dir.replace(at, 6, api.tmp.root().string());
        folder = api.tmp.root() / "外部" / "备份";
      }
      ASSERT_TRUE(halvane::backup::save_settings(api.data_dir(), BackupSettings{.dir = dir}));
    }
    const auto reply = api.send("POST", "/api/backup/open-dir",
                                row.remote ? halvane_test::kRemote : halvane_test::Headers{});
    if (row.remote) {
      EXPECT_EQ(reply.status, 403u);
      EXPECT_EQ(
          reply.body,
          R"({"error":"打开备份目录只能在服务端本机上操作（会在服务端主机上建目录或弹窗口）。"})");
      // A refusal that came after the folder was made would still answer 403, so both side effects
      // are checked as well.
      EXPECT_FALSE(fs::exists(folder));
      EXPECT_FALSE(opener.started());
      continue;
    }
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body, R"({"ok":true,"path":")" + folder.string() + "\"}");
    EXPECT_TRUE(fs::is_directory(folder));
    // The opener is a process of its own and may write its record after the reply has come, hence
    // a wait instead of a plain read.
    const auto rec = opener.wait_record();
    ASSERT_TRUE(rec) << "the opener never ran";
    EXPECT_EQ(rec->args, std::vector<std::string>{folder.string()});
    EXPECT_TRUE(halvane_test::reaped_soon(rec->pid)) << "the opener was left a zombie";
  }
}

TEST(OpenBackupDir, FailuresNameTheSystemError) {
  BackupApi api;
  // A regular file used as a parent: creating plain/b beneath it fails with "Not a directory",
  // before any opener is looked for.
  const fs::path plain = api.tmp.write("plain", "x");
  const fs::path empty_bin = api.tmp.root() / "empty-bin";
  fs::create_directories(empty_bin);
  EnvGuard path("PATH", empty_bin.string());

  ASSERT_TRUE(halvane::backup::save_settings(api.data_dir(),
                                             BackupSettings{.dir = (plain / "b").string()}));
  auto reply = api.send("POST", "/api/backup/open-dir");
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, R"({"error":"备份目录建不了：Not a directory"})");

  // Clearing dir brings back the default folder, which can be created. The request then gets as
  // far as the launch, which fails because PATH holds only an empty folder.
  ASSERT_TRUE(halvane::backup::save_settings(api.data_dir(), BackupSettings{}));
  reply = api.send("POST", "/api/backup/open-dir");
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, R"({"error":"打开备份目录失败：No such file or directory"})");
}

TEST(ClearLogs, RemovesEveryEarlierDayAndOnlyThose) {
  BackupApi api;
  const fs::path logs = api.data_dir() / "logs";
  fs::create_directories(logs);
  const std::string today =
      "quarn-" +
      quarn_core::date_text(quarn_core::local_date_of_ms(quarn_core::system_clock().now_ms())) +
      ".log";
  // The sizes tell which files were counted: 10 + 200 + 3000 = 3210, while today's log would make
  // it 3217 and notes.txt 3211.
  const std::pair<std::string, std::size_t> files[] = {
      {"quarn-2025-12-01.log", 10},
      {"quarn-2025-12-02.log", 200},
      {"quarn-2025-12-03.log", 3000},
      {today, 7},
      {"notes.txt", 1},
      {"quarn-old.txt", 2},
  };
  for (const auto& [name, size] : files) std::ofstream(logs / name) << std::string(size, 'l');

  auto reply = api.send("POST", "/api/system/clear-logs", halvane_test::kRemote);
  EXPECT_EQ(reply.status, 403u);
  EXPECT_EQ(reply.body, R"({"error":"清理日志只能在服务所在电脑上操作"})");
  EXPECT_TRUE(fs::exists(logs / "quarn-2025-12-01.log")) << "a remote request removed a log";

  reply = api.send("POST", "/api/system/clear-logs");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"deleted":3,"freed_bytes":3210})");
  // The earlier days are gone by now, so a repeat succeeds with zeros instead of an error.
  reply = api.send("POST", "/api/system/clear-logs");
  EXPECT_EQ(reply.body, R"({"deleted":0,"freed_bytes":0})");
  for (const auto& name : {today, std::string("notes.txt"), std::string("quarn-old.txt")})
    EXPECT_TRUE(fs::exists(logs / name)) << name;
}

}  // namespace
