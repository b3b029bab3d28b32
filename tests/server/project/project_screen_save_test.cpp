// Saving one screen: validation, the backup of the previous version with its
// retention, and what each blocked step reports.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/screen/screen_json.hpp"
#include "server/support/logging_support.hpp"
#include "server/support/project_fixture.hpp"
#include "server/project/screen_text.hpp"
#include "server/project/screens.hpp"
#include "core/fs/write_file_atomic.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::project::save_screen;
using halvane::project::save_screen_keep_path;
using quarn_core::fs::WRITE_COUNTER;
using halvane_test::names_in;
using halvane_test::ProjectFixture;
using halvane_test::ScreenBuilder;
using quarn_core::screen::Screen;

// Dereferences the encoder's result unchecked, so pass only screens that encode. The added line
// feed is the one the save puts at the end of the file.
std::string saved_text(const Screen& s) { return *quarn_core::screen::write_screen_file(s) + "\n"; }

// Goes by fs::path::extension, which is empty for a name such as ".json" because a leading dot
// starts the stem. "a.json" is counted, ".json" and "notes.txt" are not.
std::set<std::string> json_names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& n : names_in(dir))
    if (fs::path(n).extension() == ".json") out.insert(n);
  return out;
}

TEST(SaveScreen, FirstSaveWritesTheFileAndNoBackup) {
  ProjectFixture f;
  const Screen s = ScreenBuilder("line-1", "一号线").unit("u1", "泵", {"PT1"});
  auto saved = save_screen(f.data_dir(), s, f.summaries, f.clock);
  ASSERT_TRUE(saved) << saved.error().joined();
  EXPECT_EQ(saved->path, f.dir.screen_file("line-1"));
  EXPECT_FALSE(saved->backup);
  EXPECT_EQ(f.dir.bytes(saved->path), saved_text(s));
  // One name in the folder means neither a backups folder nor a temporary file was left by the
  // save.
  EXPECT_EQ(names_in(saved->path.parent_path()), std::set<std::string>{"screen.json"});
}

TEST(SaveScreen, SecondSaveKeepsTheExactBytesOfTheFirst) {
  ProjectFixture f;
  // Hand-written text: the backup must be a copy, not a re-encoding.
  const std::string first = R"({"id":"line-1", "title":"旧",  "archetype":"process", "x":[1]})";
  f.dir.raw("project/screens/line-1/screen.json", first);
  // Adds 89 ms to a whole second so that the millisecond part of the backup name, 089, also shows
  // its zero padding.
  f.clock.set_ms(halvane_test::local_ms(2026, 3, 4, 5, 6, 7) + 89);

  // The counter is shared by the whole process and other tests move it on, so the number in the
  // backup name can only be bounded by reading it before and after the save.
  const std::uint64_t before = quarn_core::fs::WRITE_COUNTER.load();
  auto saved = save_screen(f.data_dir(), ScreenBuilder("line-1", "新").unit("u1", "泵"), f.summaries, f.clock);
  const std::uint64_t after = quarn_core::fs::WRITE_COUNTER.load();
  ASSERT_TRUE(saved) << saved.error().joined();
  ASSERT_TRUE(saved->backup);
  EXPECT_EQ(saved->backup->parent_path(), f.dir.screen_file("line-1").parent_path() / "backups");

  std::smatch m;
  const std::string name = saved->backup->filename().string();
  ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(20260304-050607-089-(\d+)\.json)"))) << name;
  const std::uint64_t n = std::stoull(m[1]);
  // The name carries a counter value used during this save: with before at 5 and after at 7, it
  // may be 5 or 6. The upper bound is exclusive because after has not been used yet.
  EXPECT_GE(n, before);
  EXPECT_LT(n, after);

  EXPECT_EQ(f.dir.bytes(*saved->backup), first);
  EXPECT_EQ(f.dir.bytes(saved->path), saved_text(ScreenBuilder("line-1", "新").unit("u1", "泵")));
}

TEST(SaveScreen, KeepsThirtyBackupsDroppingTheOldest) {
  ProjectFixture f;
  const fs::path backups = f.dir.project() / "screens" / "s1" / "backups";
  // A screen must already be in place, as a first save makes no backup and so would not push the
  // count past thirty.
  f.dir.screen(ScreenBuilder("s1", "v0"));
  // The day changes every ten files (0-9 on 20250101, 10-19 on 20250102, 20-29 on 20250103), so
  // name order equals number order. With a single day, "-10.json" would sort before "-2.json" and
  // a different file would count as oldest.
  for (int i = 0; i < 30; ++i)
    f.dir.raw(fs::relative(backups / ("2025010" + std::to_string(i / 10 + 1) + "-000000-000-" +
                                      std::to_string(i) + ".json"),
                           f.data_dir()),
              "old");
  // Not counted: another extension, and a name that is all extension.
  f.dir.raw(fs::relative(backups / "notes.txt", f.data_dir()), "");
  f.dir.raw(fs::relative(backups / ".json", f.data_dir()), "");

  auto saved = save_screen(f.data_dir(), ScreenBuilder("s1", "v1").unit("u1", "泵"), f.summaries, f.clock);
  ASSERT_TRUE(saved) << saved.error().joined();
  ASSERT_TRUE(saved->backup);
  const auto kept = json_names(backups);
  // Thirty old backups plus the new one make 31, so exactly one has to go: number 0, the lowest
  // name.
  EXPECT_EQ(kept.size(), 30u);
  EXPECT_TRUE(kept.count(saved->backup->filename().string()));
  EXPECT_FALSE(kept.count("20250101-000000-000-0.json"));
  EXPECT_TRUE(kept.count("20250101-000000-000-1.json"));
  EXPECT_TRUE(fs::exists(backups / "notes.txt"));
  EXPECT_TRUE(fs::exists(backups / ".json"));

  // Each later save still leaves thirty.
  for (int i = 2; i < 5; ++i) {
    // A new millisecond gives each backup a later time stamp, so name order follows save order
    // without relying on the counter, whose digits would sort 10 before 9.
    f.clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(save_screen(f.data_dir(), ScreenBuilder("s1", "v" + std::to_string(i)).unit("u1", "泵"), f.summaries, f.clock));
  }
  EXPECT_EQ(json_names(backups).size(), 30u);
  // The three extra saves drop numbers 1, 2 and 3 in turn, so the absence of 3 shows that each of
  // them removed one.
  EXPECT_FALSE(json_names(backups).count("20250101-000000-000-3.json"));
}

// A refused screen touches nothing: no folder, no backup, the old file as it was.
TEST(SaveScreen, RefusalsWriteNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    Screen screen;
    std::string message;
    std::string cause;  // empty: none expected
  };
  // Valid apart from the anchor, so the refusal comes from the encoder and not from validation.
  Screen bad_anchor = ScreenBuilder("s1", "新").unit("u1", "泵");
  bad_anchor.units[0].anchor = quarn_core::record::Pair{nan, 1.0};
  const Row rows[] = {
      {"invalid", ScreenBuilder("Bad_ID", "新"),
       "画面 Bad_ID 校验未通过：\n- id 必须是小写字母/数字/短横线（1-64字符），当前是 'Bad_ID'"
       "\n- units 必须是非空数组",
       ""},
      {"not finite", bad_anchor, "序列化画面 JSON 失败",
       "units[0].anchor[0] is not a finite number"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Run without and with an old file: the first shows that no folder is created, the second that
    // existing bytes survive.
    for (const bool existing : {false, true}) {
      ProjectFixture f;
      const fs::path file = f.dir.screen_file("s1");
      if (existing) f.dir.raw(fs::relative(file, f.data_dir()), "old bytes");
      const std::uint64_t writes_before = quarn_core::fs::WRITE_COUNTER.load();
      auto saved = save_screen(f.data_dir(), r.screen, f.summaries, f.clock);
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message(), r.message);
      if (!r.cause.empty()) {
        EXPECT_EQ(saved.error().causes(), std::vector<std::string>{r.cause});
      }
      // The counter also reveals a write whose file was removed again, which a look at the folder
      // would miss.
      EXPECT_EQ(quarn_core::fs::WRITE_COUNTER.load(), writes_before);
      if (existing) {
        EXPECT_EQ(f.dir.bytes(file), "old bytes");
        EXPECT_EQ(names_in(file.parent_path()), std::set<std::string>{"screen.json"});
      } else {
        // The fixture does not create the project folder itself, so its absence proves that
        // validation and encoding both come before any folder is made.
        EXPECT_FALSE(fs::exists(f.dir.project()));
      }
    }
  }
}

// The validation's messages, one a line, under the screen's id.
TEST(SaveScreen, TheValidationRefusalListsEveryMessage) {
  const struct {
    std::vector<std::string> messages;
    std::string refusal;  // empty: passes
  } rows[] = {
      {{}, ""},
      {{"缺少单元"}, "画面 s1 校验未通过：\n- 缺少单元"},
      {{"缺少单元", "标题过短"}, "画面 s1 校验未通过：\n- 缺少单元\n- 标题过短"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.refusal);
    // Called directly with made-up messages, so the layout is checked without needing a screen
    // that breaks particular rules. An empty list is a pass, and the last message has no line feed
    // after it.
    auto st = halvane::project::detail::validation_refusal("s1", r.messages);
    if (r.refusal.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), r.refusal);
      EXPECT_TRUE(st.error().causes().empty());
    }
  }
}

TEST(SaveScreen, BlockedStepsNameTheirPath) {
  const Screen s = ScreenBuilder("s1", "新").unit("u1", "泵");
  {
    ProjectFixture f;
    // With a file named screens, the folder for s1 cannot be created below it.
    f.dir.raw("project/screens", "file");
    auto saved = save_screen(f.data_dir(), s, f.summaries, f.clock);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(),
              "创建画面目录失败：" + (f.dir.project() / "screens" / "s1").string());
    EXPECT_FALSE(saved.error().causes().empty());
  }
  {
    ProjectFixture f;
    const fs::path file = f.dir.screen(ScreenBuilder("s1", "旧"));
    f.dir.raw("project/screens/s1/backups", "file");
    auto saved = save_screen(f.data_dir(), s, f.summaries, f.clock);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(),
              "创建备份目录失败：" + (file.parent_path() / "backups").string());
    // The backup folder is prepared before the new text is written, so a failure there leaves the
    // old screen readable.
    EXPECT_EQ(f.dir.bytes(file), saved_text(ScreenBuilder("s1", "旧")));
  }
  {
    // No regular file in place: no backup, and the write itself fails.
    ProjectFixture f;
    const fs::path file = f.dir.screen_file("s1");
    f.dir.raw(fs::relative(file / "inside", f.data_dir()), "x");
    auto saved = save_screen(f.data_dir(), s, f.summaries, f.clock);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "保存画面文件失败：" + file.string());
    ASSERT_EQ(saved.error().causes().size(), 2u);
    EXPECT_EQ(saved.error().causes()[0], "替换文件失败：" + file.string());
    // A folder at the screen's path is not something to back up, so the backup step is passed over
    // without even creating its folder.
    EXPECT_FALSE(fs::exists(file.parent_path() / "backups"));
  }
  {
    // A failed backup ends the save, unchanged, before the screen is touched.
    ProjectFixture f;
    const fs::path file = f.dir.screen(ScreenBuilder("s1", "旧"));
    // A folder that is not empty stands where the backup is to go.
    const fs::path backup =
        file.parent_path() / "backups" /
        ("20260101-080000-000-" + std::to_string(quarn_core::fs::WRITE_COUNTER.load()) + ".json");
    // The backup's name is predicted from the fixture clock's start time and the current counter
    // value. This holds only while nothing moves the counter between that reading and the save, so
    // add no atomic write in between.
    f.dir.raw(fs::relative(backup / "inside", f.data_dir()), "x");
    auto saved = save_screen(f.data_dir(), s, f.summaries, f.clock);
    ASSERT_FALSE(saved);
    // The replace error is the top message here, with no "save failed" text around it as in the
    // case above. The path in it tells the two apart.
    EXPECT_EQ(saved.error().message(), "替换文件失败：" + backup.string());
    EXPECT_EQ(saved.error().causes().size(), 1u);
    EXPECT_EQ(f.dir.bytes(file), saved_text(ScreenBuilder("s1", "旧")));
    EXPECT_EQ(f.dir.bytes(backup / "inside"), "x");
  }
}

TEST(SaveScreenKeepPath, ReturnsTheWrittenPath) {
  ProjectFixture f;
  // The id goes in with a space on either side, yet the file must land in the folder of plain s1.
  auto path = save_screen_keep_path(f.data_dir(), ScreenBuilder(" s1 ", "新").unit("u1", "泵"), f.summaries, f.clock);
  ASSERT_TRUE(path) << path.error().joined();
  EXPECT_EQ(*path, f.dir.screen_file("s1"));
  EXPECT_TRUE(fs::is_regular_file(*path));
}

}  // namespace
