/*
 * Pins the JSON text that backup and update records are written as, and the stored texts they are
 * parsed from. Records go out by two routes: record::to_compact for a whole record, and the
 * write_*_member functions, which add one keyed value to an object that object_with opens and
 * closes. Results are compared as whole strings, so member order, spacing and the choice between
 * null and an empty value are all part of the check. Reading goes through record::from_text, with
 * accepted and refused inputs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/record/read.hpp"
#include "core/record/write.hpp"
#include "server/backup/last_run.hpp"
#include "server/backup/manifest_parts.hpp"
#include "server/backup/precheck_meta.hpp"
#include "server/update/update_status.hpp"

namespace {

namespace core_json = quarn_core::json;
namespace record = quarn_core::record;
using namespace halvane::backup;
using halvane::update::LastUpdate;
using halvane::update::UpdateStatus;

// Members written into an open object, as the settings and package writers do.
std::string object_with(core_json::Style style, const std::function<void(core_json::Emitter&)>& members) {
  // The callback runs between begin_object and end_object, so it should add members and close
  // whatever it opens itself; an unbalanced end would close the outer object too early.
  core_json::Emitter e(style);
  e.begin_object();
  members(e);
  e.end_object();
  // take() is called on an rvalue: the emitter gives up its text here and is not used again.
  return std::move(e).take();
}

TEST(BackupUpdateRecords, CompactTexts) {
  // file, attempts and last_auto_ok_date keep their defaults, and the expected text shows them as
  // null, 0 and null: unset members are still written, not dropped.
  const LastRun failed{.at = "2024-03-15T02:00:00+08:00", .ok = false, .message = "磁盘已满"};
  // The fraction in 02:00:01.5 has to come out as given, because the time is held as text and not
  // parsed and formatted again.
  const LastRun done{.at = "2024-03-15T02:00:01.5+08:00",
                     .ok = true,
                     .message = "备份完成",
                     .file = "project-20240315-020001-auto.quarn.zip",
                     .attempts = 2,
                     .last_auto_ok_date = "2024-03-15"};
  // Names just the two texts, so the expected row below documents the default of each other
  // member.
  const UpdateStatus idle{.current = "0.2.0", .platform = "macos-x86_64"};
  // error is set to "" here and comes out as "", while the idle status leaves it unset and gets
  // null; a reader can tell the two apart. checking and installing are left out and come out
  // false.
  const UpdateStatus found{.current = "0.2.0",
                           .platform = "macos-x86_64",
                           .latest = "0.3.0",
                           .available = true,
                           .notes = "修复\n若干问题",
                           .pub_date = "2024-03-01",
                           .has_package = true,
                           .checked_at_ms = 1710000000123,
                           .error = "",
                           .can_apply = false,
                           .blocker = "正在以系统服务运行",
                           .stage = "downloading",
                           .last_update = LastUpdate{"0.1.0", "0.2.0", "2024-02-01 10:00:00", "ok"},
                           .local = true};
  // Equal counts and no name lists: added and removed must appear as [], not as null or as missing
  // members.
  const ChangeEntry same{.key = "screens", .label = "画面", .before = 3, .after = 3};
  const ChangeEntry grew{.key = "tags",
                         .label = "点表变量",
                         .before = 1,
                         .after = 2,
                         .added = {"TI_101"},
                         .removed = {}};
  // The two collect values are filled by position: mode, ulto_url, poll_interval_ms. An empty
  // ulto_url is written as "", and the unset warnings and changes come out as empty lists.
  const BackupMeta bare{.token = "t1",
                        .source = "上传文件",
                        .created_at = "2024-03-15T02:00:00+08:00",
                        .app_version = "0.2.0",
                        .kind_label = "导出",
                        .collect_before = {"sim", "", 2000},
                        .collect_after = {"ulto", "http://127.0.0.1:9000", 1000},
                        .collect_changed = true};

  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  // The `got` texts are produced while this array is built, so the loop below has nothing left to
  // do but compare them.
  const Case cases[] = {
      {"settings without a recorded run",
       object_with(core_json::Style::compact,
                   [](core_json::Emitter& e) {
                     // A member written ahead of `last` shows that write_last_member adds its own
                     // separating comma; the next row shows that it adds none when it comes first.
                     e.member("enabled", true);
                     write_last_member(e, std::nullopt);
                   }),
       R"({"enabled":true,"last":null})"},
      {"failed run, optional texts null",
       object_with(core_json::Style::compact, [&](core_json::Emitter& e) { write_last_member(e, failed); }),
       R"({"last":{"at":"2024-03-15T02:00:00+08:00","ok":false,"message":"磁盘已满",)"
       R"("file":null,"attempts":0,"last_auto_ok_date":null}})"},
      {"successful run", record::to_compact(done),
       R"({"at":"2024-03-15T02:00:01.5+08:00","ok":true,"message":"备份完成",)"
       R"("file":"project-20240315-020001-auto.quarn.zip","attempts":2,)"
       R"("last_auto_ok_date":"2024-03-15"})"},
      {"update status with every optional absent", record::to_compact(idle),
       R"({"current":"0.2.0","platform":"macos-x86_64","latest":null,"available":false,)"
       R"("notes":null,"pub_date":null,"has_package":false,"checked_at_ms":null,)"
       R"("checking":false,"error":null,"can_apply":false,"blocker":null,"installing":false,)"
       R"("stage":null,"last_update":null,"local":false})"},
      {"update status with everything set", record::to_compact(found),
       R"({"current":"0.2.0","platform":"macos-x86_64","latest":"0.3.0","available":true,)"
       R"("notes":"修复\n若干问题","pub_date":"2024-03-01","has_package":true,)"
       R"("checked_at_ms":1710000000123,"checking":false,"error":"","can_apply":false,)"
       R"("blocker":"正在以系统服务运行","installing":false,"stage":"downloading",)"
       R"("last_update":{"from":"0.1.0","to":"0.2.0","at":"2024-02-01 10:00:00","result":"ok"},)"
       R"("local":true})"},
      {"change entry with nothing added or removed", record::to_compact(same),
       R"({"key":"screens","label":"画面","before":3,"after":3,"added":[],"removed":[]})"},
      {"change entry with a name added", record::to_compact(grew),
       R"({"key":"tags","label":"点表变量","before":1,"after":2,"added":["TI_101"],"removed":[]})"},
      {"precheck without warnings or rows", record::to_compact(bare),
       R"({"token":"t1","source":"上传文件","created_at":"2024-03-15T02:00:00+08:00",)"
       R"("app_version":"0.2.0","kind_label":"导出","includes_data":false,"warnings":[],)"
       R"("changes":[],"collect_before":{"mode":"sim","ulto_url":"","poll_interval_ms":2000},)"
       R"("collect_after":{"mode":"ulto","ulto_url":"http://127.0.0.1:9000",)"
       R"("poll_interval_ms":1000},"collect_changed":true,"unchanged":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // EXPECT, not ASSERT, so one wrong text does not hide the rows after it.
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(BackupUpdateRecords, ManifestMembersInFileForm) {
  // The pretty form is spelled out line by line: two spaces per level, one space after the colon,
  // and no newline after the last brace.
  const ProjectSummary summary{.screens = 2,
                               .tags = 40,
                               .alarm_rules = 3,
                               .history_groups = 1,
                               .equipments = 0,
                               .shifts = 2};
  // The second size is 2^64 - 1, the largest unsigned 64-bit value. Passing through a signed or
  // floating-point number would change its digits. The path beside it must keep its non-ASCII
  // characters unescaped.
  const std::vector<ManifestFile> files{
      {"tags.json", 120, std::string(64, 'a')},
      {"screens/泵站/screen.json", 18446744073709551615u, std::string(64, '0')}};
  // The callback fixes the member order, format, then files, then summary, and the nesting shows
  // that both writers indent relative to the object they are called in.
  EXPECT_EQ(object_with(core_json::Style::pretty,
                        [&](core_json::Emitter& e) {
                          e.member("format", "halvane-project");
                          write_files_member(e, files);
                          write_summary_member(e, summary);
                        }),
            "{\n"
            "  \"format\": \"halvane-project\",\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"path\": \"tags.json\",\n"
            "      \"size\": 120,\n"
            "      \"sha256\": \"" +
                std::string(64, 'a') +
                "\"\n"
                "    },\n"
                "    {\n"
                "      \"path\": \"screens/泵站/screen.json\",\n"
                "      \"size\": 18446744073709551615,\n"
                "      \"sha256\": \"" +
                std::string(64, '0') +
                "\"\n"
                "    }\n"
                "  ],\n"
                "  \"summary\": {\n"
                "    \"screens\": 2,\n"
                "    \"tags\": 40,\n"
                "    \"alarm_rules\": 3,\n"
                "    \"history_groups\": 1,\n"
                "    \"equipments\": 0,\n"
                "    \"shifts\": 2\n"
                "  }\n"
                "}");
  // Even in the pretty style an empty list closes on the same line, with no line break between the
  // brackets.
  EXPECT_EQ(object_with(core_json::Style::pretty, [](core_json::Emitter& e) { write_files_member(e, {}); }),
            "{\n  \"files\": []\n}");
}

// The stored forms these records are read back from.
TEST(BackupUpdateRecords, ReadBack) {
  // A record may also be stored as an array, read by position. Three elements fill at, ok and
  // message; file, attempts and last_auto_ok_date then take their defaults, which is {}, 0, {} in
  // the comparison.
  auto short_run = record::from_text<LastRun>(R"(["2024-03-15T02:00:00+08:00",true,"ok"])");
  // ASSERT stops the test here, because the next line dereferences the result.
  ASSERT_TRUE(short_run) << short_run.error().text();
  EXPECT_EQ(*short_run, (LastRun{"2024-03-15T02:00:00+08:00", true, "ok", {}, 0, {}}));

  // null for an optional text reads as unset, the reverse of what the writer does. attempts stands
  // last here though the writer puts it before last_auto_ok_date, so members are matched by name.
  auto null_texts = record::from_text<LastRun>(
      R"({"at":"a","ok":false,"message":"m","file":null,"last_auto_ok_date":null,"attempts":4})");
  ASSERT_TRUE(null_texts) << null_texts.error().text();
  EXPECT_EQ(*null_texts, (LastRun{"a", false, "m", {}, 4, {}}));

  struct Refused {
    const char* text;
    const char* message;
  };
  // message has no default, so leaving it out is an error. attempts may be absent, as the short
  // array shows, but an explicit null is not a number and is refused.
  const Refused refused[] = {
      {R"({"at":"a","ok":true})", "missing field `message`"},
      {R"({"at":"a","ok":true,"message":"m","attempts":null})", "invalid type: null, expected u32"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.text);
    auto got = record::from_text<LastRun>(r.text);
    ASSERT_FALSE(got);
    // Searches for a substring, so the reader may put other text around the message without
    // failing the row.
    EXPECT_NE(got.error().text().find(r.message), std::string::npos) << got.error().text();
  }

  // updates/last.json: `result` may be missing, the other three may not.
  auto last = record::from_text<LastUpdate>(R"({"from":"0.1.0","to":"0.2.0","at":"t"})");
  ASSERT_TRUE(last) << last.error().text();
  // The missing result reads as an empty string, not as a failure.
  EXPECT_EQ(*last, (LastUpdate{"0.1.0", "0.2.0", "t", ""}));
  // Same record with result present and at missing: the reader must name the absent field.
  auto no_at = record::from_text<LastUpdate>(R"({"from":"0.1.0","to":"0.2.0","result":"ok"})");
  ASSERT_FALSE(no_at);
  EXPECT_NE(no_at.error().text().find("missing field `at`"), std::string::npos);
}

}  // namespace
