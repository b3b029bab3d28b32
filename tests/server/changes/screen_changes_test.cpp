// The screen changes called directly, for what the entries word themselves:
// a failure of the load or of the save names its step only when asked, stays
// an internal failure (not a missing screen, which the plan words otherwise),
// leaves the file as it was, refreshes nothing and frees the lock.

#include "server/changes/screen_changes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "server/app_state.hpp"
#include "core/async/async_semaphore.hpp"
#include "support/app/make_app_state.hpp"
#include "support/app/recording_refresh.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace changes = halvane::changes;
using halvane_test::ProjectDir;
using halvane_test::ScreenBuilder;
using quarn_core::ErrorKind;
using quarn_core::Result;

struct Fixture {
  halvane_test::TempDir tmp;
  std::shared_ptr<halvane::AppState> state = halvane_test::make_app_state(tmp);
  ProjectDir dir{tmp.data_dir()};
  std::shared_ptr<halvane_test::RecordingRefresh> recording = halvane_test::record_refreshes(*state);
};

enum class Fault {
  unreadable,      // the screen file is there but is no screen
  backup_blocked,  // a plain file stands where the backups folder goes: the save fails
};

// The error of one write, or none when it succeeded.
using Write = std::function<Result<void>(Fixture&, bool name_step)>;

Result<void> patch(Fixture& f, bool name_step) {
  changes::ScreenPatchRequest asked{.id = "line",
                                    .ops = {*quarn_core::json::parse(R"({"op":"set_meta","title":"新"})")},
                                    .check = changes::ScreenCheckRule::none,
                                    .name_failed_step = name_step};
  auto done = halvane_test::run_awaitable(changes::patch_screen(*f.state, std::move(asked)));
  if (!done) return std::unexpected(std::move(done.error()));
  EXPECT_FALSE(done->refused);
  return {};
}

Result<void> auto_bind(Fixture& f, bool name_step) {
  quarn_design::autobind::AutoBindReport nothing_matched;
  nothing_matched.screen_id = "line";
  changes::AutoBindRequest asked{.id = "line",
                                 .report = std::move(nothing_matched),
                                 .save_unchanged = true,
                                 .name_failed_step = name_step};
  auto done = halvane_test::run_awaitable(changes::auto_bind_screen(*f.state, std::move(asked)));
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

TEST(ScreenChanges, AFailedStepIsNamedOnlyWhenAsked) {
  struct Row {
    std::string name;
    Write write;
    Fault fault;
    bool name_step;
    std::string message_start;
  };
  const Row rows[] = {
      {"patch, unreadable, named", &patch, Fault::unreadable, true, "读取画面失败：解析画面 JSON 失败："},
      {"patch, unreadable, cause alone", &patch, Fault::unreadable, false, "解析画面 JSON 失败："},
      {"patch, save fails, named", &patch, Fault::backup_blocked, true,
       "保存局部修改失败：创建备份目录失败："},
      {"patch, save fails, cause alone", &patch, Fault::backup_blocked, false, "创建备份目录失败："},
      {"auto-bind, unreadable, named", &auto_bind, Fault::unreadable, true,
       "读取画面失败：解析画面 JSON 失败："},
      {"auto-bind, save fails, named", &auto_bind, Fault::backup_blocked, true,
       "写入绑点失败：创建备份目录失败："},
      {"auto-bind, save fails, cause alone", &auto_bind, Fault::backup_blocked, false,
       "创建备份目录失败："},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    std::filesystem::path file;
    if (row.fault == Fault::unreadable) {
      file = f.dir.raw("project/screens/line/screen.json", "{ not json");
    } else {
      file = f.dir.screen(ScreenBuilder("line", "一号线").unit("p-1", "泵"));
      f.dir.raw("project/screens/line/backups", "not a folder");
    }
    const std::string before = ProjectDir::bytes(file);

    auto written = row.write(f, row.name_step);
    ASSERT_FALSE(written);
    const std::string& message = written.error().message();
    EXPECT_TRUE(message.starts_with(row.message_start)) << message;
    EXPECT_GT(message.size(), row.message_start.size());
    EXPECT_EQ(written.error().kind(), ErrorKind::internal);
    EXPECT_EQ(ProjectDir::bytes(file), before);
    EXPECT_TRUE(f.recording->calls.empty());
    EXPECT_TRUE(f.state->project_lock->try_lock().has_value());
  }
}

}  // namespace
