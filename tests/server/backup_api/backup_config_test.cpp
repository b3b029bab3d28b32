// PUT /api/backup/config over HTTP on loopback: the checks in their order,
// what is stored, which folder is made, and that a refused request leaves
// `backup.json` as it was.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "core/os/os_error.hpp"
#include "core/record/write.hpp"
#include "platform/exe_path.hpp"
#include "server/backup/backup_settings.hpp"
#include "server/backup_api/backup_api_fixture.hpp"
#include "server/backup_api/backup_config.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::backup::BackupSettings;
using halvane::backup::LastRun;
using halvane_test::BackupApi;
using halvane_test::Headers;
using halvane_test::kJson;

const std::string kTimeRefusal = R"({"error":"备份时间格式应为 HH:MM（例如 00:00、23:30）"})";
const std::string kKeepRefusal = R"({"error":"保留份数应在 1 到 90 之间"})";
// Within the raw string the two backslashes stay two characters, which is how JSON writes the
// single one in the path.
const std::string kRelativeRefusal =
    R"({"error":"备份目录要写完整路径（例如 D:\\QUARN-Backup 或 /Volumes/Backup/quarn）"})";
const std::string kInstallRefusal =
    R"({"error":"备份目录不能放在程序安装目录里（升级或卸载程序会一起删掉），请换一个目录"})";
const std::string kRemoteRefusal = R"({"error":"修改备份设置只能在服务所在电脑上操作"})";
const std::string kManageRefusal =
    R"({"error":"修改备份目录只能在服务端本机上操作（会在服务端主机上建目录或弹窗口）。"})";

// Adds the quotes without escaping anything, so it suits only text that has no quotes or
// backslashes in it.
std::string json_text(const std::string& s) { return "\"" + s + "\""; }

// A failed earlier run with values unlike the defaults. Rows that store it show that a settings
// change carries the last result over untouched.
const LastRun kLast{.at = "2026-01-01T08:00:00+08:00",
                    .ok = false,
                    .message = "定时备份失败：x",
                    .file = std::nullopt,
                    .attempts = 2,
                    .last_auto_ok_date = std::nullopt};
// The same record as the reply writes it: fields without a value appear as null and are not left
// out.
const std::string kLastJson =
    R"({"at":"2026-01-01T08:00:00+08:00","ok":false,"message":"定时备份失败：x","file":null,)"
    R"("attempts":2,"last_auto_ok_date":null})";

TEST(BackupConfig, ChecksStoresAndMakesTheFolder) {
  halvane_test::TempDir paths;
  const fs::path base = paths.root();
  const fs::path program_folder = base / "app";
  // Makes the program appear to live in the app folder under the temporary directory, so the
  // refusal of the install folder can be tested without touching a real one. The folder itself is
  // never created.
  const quarn_platform::ExePathOverride exe(program_folder / "halvane-bin");
  // The parent folder does not exist either, so an accepted request has to make both levels.
  const fs::path abs = base / "elsewhere" / "备份";
  const fs::path plain = paths.write("plain", "x");

  struct Row {
    const char* name;
    std::string body;
    unsigned status;
    std::string reply;  // {dir} and {last} stand for the texts below
    // Settings saved before the request. Without a value there is no settings file at all when the
    // request arrives.
    std::optional<BackupSettings> stored{};
    Headers headers = kJson;
    std::string_view run_mode = "console";
    // A folder that exists afterwards, and one that does not; a relative
    // path lies in the data directory.
    std::optional<fs::path> made{};
    std::optional<fs::path> not_made{};
  };
  // Saving these settings directly does not create the folder they name. The row that sends the
  // same folder again depends on that to show that an unchanged one is not made.
  const BackupSettings stored_dir{.dir = abs.string(), .last = kLast};
  const std::string abs_json = json_text(abs.string());
  // The rows pin the order of the checks by breaking two rules at once: a bad time with a bad keep
  // reports the time, and a remote caller with a bad time is refused for being remote. They also
  // fix the limits, with keep accepted at 1 and 90 but not at 0 or 91. A field left out of the
  // body returns to its default instead of keeping its stored value, so an empty object after a
  // stored folder gives keep 7 and no folder.
  const Row rows[] = {
      {"a bad time and a bad keep: the time alone", R"({"time":"8.30","keep":0})", 400,
       kTimeRefusal},
      {"time 24:00", R"({"time":"24:00"})", 400, kTimeRefusal},
      {"keep 0", R"({"keep":0})", 400, kKeepRefusal},
      {"keep 91", R"({"keep":91})", 400, kKeepRefusal},
      {"keep 1", R"({"keep":1})", 200,
       R"({"enabled":true,"time":"00:00","keep":1,"dir":null,"last":null})"},
      {"keep 90, a time with blanks and one hour digit",
       R"({"enabled":false,"time":" 7:05 ","keep":90})", 200,
       R"({"enabled":false,"time":"07:05","keep":90,"dir":null,"last":null})"},
      {"a relative dir", R"({"dir":"backups"})", 400, kRelativeRefusal},
      {"a dir with blanks around it", R"({"dir":" )" + abs.string() + R"( "})", 200,
       R"({"enabled":true,"time":"00:00","keep":7,"dir":)" + abs_json + R"(,"last":null})",
       std::nullopt, kJson, "console", abs},
      {"a dir of blanks is none, and no change", R"({"dir":"   "})", 200,
       R"({"enabled":true,"time":"00:00","keep":7,"dir":null,"last":null})", std::nullopt, kJson,
       "console", std::nullopt, "backups"},
      {"the program's own folder", R"({"dir":")" + program_folder.string() + R"("})", 400,
       kInstallRefusal, std::nullopt, kJson, "console", std::nullopt, program_folder},
      {"below the program's folder",
       R"({"dir":")" + (program_folder / "." / "b").string() + R"(/"})", 400, kInstallRefusal},
      {"a dir below a regular file", R"({"dir":")" + (plain / "sub").string() + R"("})", 400,
       R"({"error":"备份目录 )" + (plain / "sub").string() + " 建不了：" +
           quarn_core::os::error_text(ENOTDIR) + R"("})",
       stored_dir},
      {"{} after a stored dir moves back to the default folder", "{}", 200,
       R"({"enabled":true,"time":"00:00","keep":7,"dir":null,"last":)" + kLastJson + "}",
       stored_dir, kJson, "console", "backups"},
      {"the stored dir again makes no folder", R"({"dir":")" + abs.string() + R"(","keep":3})", 200,
       R"({"enabled":true,"time":"00:00","keep":3,"dir":)" + abs_json + ",\"last\":" + kLastJson +
           "}",
       stored_dir, kJson, "console", std::nullopt, abs},
      {"a last in the body is not used",
       R"({"last":{"at":"2030-01-01T00:00:00Z","ok":true,"message":"m"}})", 200,
       R"({"enabled":true,"time":"00:00","keep":7,"dir":null,"last":)" + kLastJson + "}",
       BackupSettings{.last = kLast}},
      {"a changed dir under the service manager", R"({"dir":")" + abs.string() + R"("})", 403,
       kManageRefusal, BackupSettings{}, kJson, "windows_service", std::nullopt, abs},
      {"remote: keep", R"({"keep":3})", 403, kRemoteRefusal, stored_dir,
       halvane_test::remote_json()},
      {"remote: a new dir", R"({"dir":")" + (base / "other").string() + R"("})", 403,
       kRemoteRefusal, stored_dir, halvane_test::remote_json(), "console", std::nullopt,
       base / "other"},
      {"remote: {}", "{}", 403, kRemoteRefusal, stored_dir, halvane_test::remote_json()},
      {"remote: a bad time", R"({"time":"8.30"})", 403, kRemoteRefusal, std::nullopt,
       halvane_test::remote_json()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own server and data directory, so settings from one row cannot reach the
    // next.
    BackupApi api({.run_mode = row.run_mode});
    if (row.stored) {
      ASSERT_TRUE(halvane::backup::save_settings(api.data_dir(), *row.stored));
    }
    // Read after the row's settings are saved. Where none were, this holds nothing, and a refused
    // request must then not create the file either.
    const auto before = api.settings_file();

    const auto reply = api.send("PUT", "/api/backup/config", row.headers, row.body);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.reply);
    if (row.status == 200) {
      const BackupSettings saved = halvane::backup::load_settings(api.data_dir());
      // The reply is the stored settings in compact form, so this one comparison checks the file
      // against the text already matched above.
      EXPECT_EQ(quarn_core::record::to_compact(saved), reply.body)
          << "stored differs from the reply";
    } else {
      EXPECT_EQ(api.settings_file(), before) << "a refused request changed backup.json";
    }
    if (row.made) {
      // Joining an absolute path replaces the left side, while a relative one is appended. So
      // "backups" is looked up in the data directory and the other paths are taken as they are.
      const fs::path made = api.data_dir() / *row.made;
      EXPECT_TRUE(fs::is_directory(made)) << made;
    }
    if (row.not_made) {
      const fs::path not_made = api.data_dir() / *row.not_made;
      EXPECT_FALSE(fs::exists(not_made)) << not_made;
    }
    // This folder lies outside the row's data directory and is shared by the rows. Left behind, it
    // would fail later rows that expect it not to exist. The error code keeps a failed removal
    // from throwing.
    std::error_code ec;
    fs::remove_all(abs, ec);
  }
}

TEST(BackupConfig, BodiesTheReaderRefusesWriteNothing) {
  struct Row {
    const char* name;
    std::string body;
    unsigned status;
    // Only the start of the reply is compared, as the parser's own details follow it.
    std::string reply_start;
  };
  // The blanks alone are 2,097,152 bytes and the JSON around them adds 11. The text is well
  // formed, so its size is the reason for the 413.
  const std::string too_long = R"({"time":")" + std::string(2 * 1024 * 1024, ' ') + R"("})";
  // Text that is not JSON gives 400, while JSON that does not fit the settings gives 422. The
  // number 18446744073709551616 is one more than an unsigned 64-bit integer can hold, so it must
  // be refused and not wrapped round to 0.
  const Row rows[] = {
      {"not JSON", "{keep:3", 400, "Failed to parse the request body as JSON: "},
      {"a repeated key", R"({"keep":3,"keep":4})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"keep as text", R"({"keep":"3"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"keep of 2^64", R"({"keep":18446744073709551616})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"time as a number", R"({"time":800})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"over the body limit", too_long, 413, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BackupApi api;
    // A keep of 5 differs from the default of 7, so a file rewritten with defaults would show up
    // as a change.
    ASSERT_TRUE(halvane::backup::save_settings(api.data_dir(), BackupSettings{.keep = 5}));
    const auto before = api.settings_file();
    const auto reply = api.send("PUT", "/api/backup/config", kJson, row.body);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_TRUE(reply.body.starts_with(row.reply_start)) << reply.body;
    EXPECT_EQ(api.settings_file(), before);
  }
}

}  // namespace
