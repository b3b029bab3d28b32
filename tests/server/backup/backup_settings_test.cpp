/*
 * Checks how the backup settings are read from and written to backup.json in the data directory,
 * and how the folder for backups follows from them. Reading does not report an error to the
 * caller: a missing file gives the defaults silently, an undecodable one gives them with one
 * warning, which the tests catch through a log capture. Saving returns a result that can carry an
 * error, and it sets an undecodable old file aside under another name instead of losing it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/backup/backup_settings.hpp"
#include "server/logging/init.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::backup::BackupSettings;
using halvane::backup::LastRun;
using halvane_test::LogCapture;

// The name has to be the one the settings code logs under, since a capture on another logger would
// miss its warnings.
spdlog::logger& backup_log() { return halvane::logging::logger("halvane::backup"); }

TEST(BackupSettings, MissingFileIsTheDefaultsInTheDefaultFolder) {
  halvane_test::TempDir tmp;
  LogCapture log{backup_log()};
  const BackupSettings got = halvane::backup::load_settings(tmp.data_dir());
  EXPECT_EQ(got,
            (BackupSettings{.enabled = true, .time = "00:00", .keep = 7, .dir = {}, .last = {}}));
  EXPECT_EQ(halvane::backup::backup_folder(tmp.data_dir(), got), tmp.data_dir() / "backups");
  EXPECT_TRUE(log.lines().empty());
}

TEST(BackupSettings, Decoding) {
  const LastRun run{.at = "2026-01-01T08:00:00+08:00",
                    .ok = true,
                    .message = "备份完成",
                    .file = "project-20260101-080000-auto.quarn.zip",
                    .attempts = 1,
                    .last_auto_ok_date = "2026-01-01"};
  struct Case {
    const char* text;
    BackupSettings want;
    bool warns;
  };
  // Decoding is all or nothing: one bad value, a repeated key or a second JSON value after the
  // first gives plain defaults, not the fields that did read. Unknown keys are skipped, absent
  // ones keep their defaults, key order is free and trailing white space is allowed. keep is an
  // unsigned 32-bit number, so -1, 2.5 and 4294967296 (2 to the power 32) are refused. A last
  // object with only ok is refused as incomplete.
  const Case cases[] = {
      {R"({"enabled":false,"time":"02:30","keep":3,"dir":"/mnt/b","last":null})",
       {.enabled = false, .time = "02:30", .keep = 3, .dir = "/mnt/b", .last = {}},
       false},
      {R"({"last":{"ok":true,"message":"备份完成","at":"2026-01-01T08:00:00+08:00",)"
       R"("file":"project-20260101-080000-auto.quarn.zip","attempts":1,"last_auto_ok_date":"2026-01-01"},)"
       R"("keep":9,"unknown":[1,2]} )"
       "\n",
       {.keep = 9, .last = run},
       false},
      {R"({"dir":null})", {}, false},
      {"{not json", {}, true},
      {R"({"keep":3,"keep":4})", {}, true},
      {R"({"keep":-1})", {}, true},
      {R"({"keep":2.5})", {}, true},
      {R"({"keep":4294967296})", {}, true},
      {R"({"last":{"ok":true}})", {}, true},
      {R"({} {})", {}, true},
  };
  halvane_test::TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    tmp.write("data/backup.json", c.text);
    // A new capture for each case keeps the warnings of earlier cases out of the count.
    LogCapture log{backup_log()};
    EXPECT_EQ(halvane::backup::load_settings(tmp.data_dir()), c.want);
    const auto warnings = log.messages(spdlog::level::warn);
    if (c.warns) {
      ASSERT_EQ(warnings.size(), 1U);
      EXPECT_TRUE(warnings[0].starts_with("备份设置 " + (tmp.data_dir() / "backup.json").string() +
                                          " 解析失败，按默认值处理："))
          << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST(BackupSettings, BackupFolderRule) {
  const fs::path data = "/data";
  // Null, empty and blank settings mean the same, and blanks around a path are cut. A relative
  // path is returned as given, not joined to the data directory.
  const std::pair<std::optional<std::string>, fs::path> cases[] = {
      {std::nullopt, "/data/backups"},     {"", "/data/backups"},        {" \t ", "/data/backups"},
      {"  /mnt/backups ", "/mnt/backups"}, {"relative/b", "relative/b"},
  };
  for (const auto& [dir, want] : cases) {
    SCOPED_TRACE(dir.value_or("<absent>"));
    EXPECT_EQ(halvane::backup::backup_folder(data, BackupSettings{.dir = dir}), want);
  }
}

TEST(BackupSettings, SavedFileListsEveryKeyInOrder) {
  halvane_test::TempDir tmp;
  const fs::path data = tmp.root() / "new" / "data";  // created by the save
  ASSERT_TRUE(halvane::backup::save_settings(data, BackupSettings{}));
  // Absent optional values are written as null rather than left out, and the text ends in a
  // newline; the comparison is byte for byte.
  EXPECT_EQ(tmp.read("new/data/backup.json"), R"({
  "enabled": true,
  "time": "00:00",
  "keep": 7,
  "dir": null,
  "last": null
}
)");
  const BackupSettings full{.enabled = false,
                            .time = "23:59",
                            .keep = 90,
                            .dir = "/b",
                            .last = LastRun{.at = "2026-01-01T00:00:00+08:00",
                                            .ok = false,
                                            .message = "失败",
                                            .file = {},
                                            .attempts = 2,
                                            .last_auto_ok_date = {}}};
  ASSERT_TRUE(halvane::backup::save_settings(data, full));
  EXPECT_EQ(tmp.read("new/data/backup.json"), R"({
  "enabled": false,
  "time": "23:59",
  "keep": 90,
  "dir": "/b",
  "last": {
    "at": "2026-01-01T00:00:00+08:00",
    "ok": false,
    "message": "失败",
    "file": null,
    "attempts": 2,
    "last_auto_ok_date": null
  }
}
)");
  EXPECT_EQ(halvane::backup::load_settings(data), full);
}

TEST(BackupSettings, SavingOverAnUndecodableFileKeepsItsBytes) {
  halvane_test::TempDir tmp;
  const halvane_test::ManualClock clock;  // 2026-01-01 08:00:00 local
  const fs::path file = tmp.write("data/backup.json", R"({"keep":"seven"})");
  // The copy's name is the old name plus .bad- and the local time of the clock passed to the save.
  const fs::path kept = tmp.data_dir() / "backup.json.bad-20260101-080000";
  LogCapture log{backup_log()};
  ASSERT_TRUE(halvane::backup::save_settings(tmp.data_dir(), BackupSettings{.keep = 3}, clock));
  EXPECT_EQ(tmp.read("data/backup.json.bad-20260101-080000"), R"({"keep":"seven"})");
  EXPECT_EQ(halvane::backup::load_settings(tmp.data_dir()).keep, 3U);
  const auto warnings = log.messages(spdlog::level::warn);
  // The save warns once, with the path of the file and that of its copy; the load after it finds a
  // file that decodes and adds nothing.
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_NE(warnings[0].find(file.string()), std::string::npos);
  EXPECT_NE(warnings[0].find(kept.string()), std::string::npos);

  // A decodable file is replaced without a copy.
  ASSERT_TRUE(halvane::backup::save_settings(tmp.data_dir(), BackupSettings{.keep = 4}, clock));
  // The clock has not moved, so a second copy would meet the first one's name and is looked for
  // with a counter.
  EXPECT_FALSE(fs::exists(kept.string() + "-1"));
}

TEST(BackupSettings, SaveFailuresAreContextMessages) {
  halvane_test::TempDir tmp;
  tmp.write("file", "x");
  // A regular file stands where a parent directory is needed, so creating the data directory
  // fails, and joined() gives the step and the system's reason.
  const auto under_file = halvane::backup::save_settings(tmp.root() / "file" / "data", {});
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().joined(), "创建数据目录失败：Not a directory");

  fs::create_directories(tmp.data_dir() / "backup.json");  // a folder where the file belongs
  // Here the data directory exists; the failure comes later, when the new file is to take the
  // place of a directory.
  const auto blocked = halvane::backup::save_settings(tmp.data_dir(), {});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("替换文件失败：")) << blocked.error().joined();
}

}  // namespace
