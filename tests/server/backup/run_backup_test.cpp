// What a backup run records as `last` and logs, with a package maker that
// succeeds, fails or finds nothing changed, on a clock moved by hand; and what
// the daily decision makes of the record afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/async_semaphore.hpp"
#include "core/rfc3339.hpp"
#include "server/backup/backup_due.hpp"
#include "server/backup/run_backup.hpp"
#include "server/logging/init.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvane::backup::backup_due;
using halvane::backup::BackupKind;
using halvane::backup::BackupOutcome;
using halvane::backup::BackupRunner;
using halvane::backup::LastRun;
using halvane_test::LogCapture;

enum class Made { ok, fails, unchanged, crashes };

// One backup run in a scenario. Times are relative, so a row reads as a sequence: 0 min, 30 min,
// 30 min means 08:00, 08:30 and 09:00.
struct Step {
  std::chrono::minutes after;  // since the step before (the clock starts at 08:00 local)
  BackupKind kind;
  Made made;
};

// The package maker of a step: a new file named by the clock, a failure or
// an unchanged project.
halvane::backup::MakeBackup maker(const Made& made) {
  // Captures the outcome by reference, so the variable passed to maker() must outlive the returned
  // function. The fixture passes its own member for that reason.
  return [&made](const fs::path&, BackupKind,
                 const quarn_core::Clock& clock) -> quarn_core::Result<BackupOutcome> {
    switch (made) {
      case Made::ok:
        return BackupOutcome{.file = "p-" + std::to_string(clock.now_ms()) + ".quarn.zip"};
      case Made::fails:
        return quarn_core::fail("读取工程失败：磁盘坏了");
      case Made::unchanged:
        return BackupOutcome{.unchanged = true};
      case Made::crashes:
        throw std::runtime_error("worker gone");
    }
    // Reached only for a value outside the enumerators, since each case above returns or throws.
    return quarn_core::fail("?");
  };
}

class RunBackup : public ::testing::Test {
 protected:
  // Moves the clock before the run, so the new file's name and the recorded time both belong to
  // the step's own moment. The coroutine is driven to its end before this returns, which keeps the
  // local runner alive long enough.
  quarn_core::Result<BackupOutcome> run(const Step& step) {
    clock.advance(step.after);
    made = step.made;
    const BackupRunner runner{
        .data_dir = data_dir, .lock = lock, .clock = &clock, .make = maker(made)};
    return halvane_test::run_awaitable(halvane::backup::run_backup(runner, step.kind));
  }

  // Reads the record back from disk, so tests see what was saved and not a value held in memory.
  [[nodiscard]] std::optional<LastRun> last() const {
    return halvane::backup::load_settings(data_dir).last;
  }
  // Asks about a later moment without moving the clock, so several waits in one row are measured
  // from the same last step. Dividing by 1ms turns the wait into a plain number: 30 min becomes
  // 1,800,000.
  [[nodiscard]] bool due_after(std::chrono::minutes wait) const {
    const auto at = clock.local_time(clock.now_ms() + wait / 1ms);
    return backup_due(halvane::backup::load_settings(data_dir), at);
  }

  halvane_test::TempDir tmp;
  // Initialised from `tmp`, which must stay declared above it. Tests reassign it to get a fresh or
  // an unusable folder, and run() picks up the value current at that time.
  fs::path data_dir = tmp.data_dir();
  // 2026-01-01 08:00 local (UTC+8).
  halvane_test::ManualClock clock;
  std::shared_ptr<quarn_core::AsyncMutex> lock = std::make_shared<quarn_core::AsyncMutex>();
  Made made = Made::ok;
};

TEST_F(RunBackup, RecordsEachRunForTheDailyDecision) {
  struct Row {
    const char* name;
    std::vector<Step> steps;
    // The record after the last step (its `at` is the clock's time then).
    bool ok;
    std::string message;
    bool has_file;
    // Counts automatic runs of the day, successful or not. Manual runs leave it alone: an
    // automatic failure followed by a manual one still gives 1.
    std::uint32_t attempts;
    // Day of the last automatic success; an unchanged project counts as one. A manual run neither
    // sets nor clears it.
    std::optional<std::string> auto_ok_date;
    // The daily decision a while after the last step: {wait, due}.
    std::vector<std::pair<std::chrono::minutes, bool>> due;
    // The last line logged, "warn:" or "info:" first; the new file follows it.
    std::string log_line;
  };
  // A retry waits 30 min from the last failed run, manual ones included: automatic at 08:00,
  // manual at 08:20, so 08:49 is too early and 08:50 is due. Three automatic failures end the day:
  // after the one at 09:00, 899 min later is 23:59 and not due, while 900 min later is midnight
  // and due. A manual success does not stand in for the daily backup, which stays due at once.
  const Row rows[] = {
      {"a failed automatic backup, then another",
       {{0min, BackupKind::auto_, Made::fails}, {30min, BackupKind::auto_, Made::fails}},
       false,
       "定时备份失败：读取工程失败：磁盘坏了",
       false,
       2,
       std::nullopt,
       {{29min, false}, {30min, true}},
       "warn:定时备份失败：读取工程失败：磁盘坏了"},
      {"a failed manual backup after a failed automatic one",
       {{0min, BackupKind::auto_, Made::fails}, {20min, BackupKind::manual, Made::fails}},
       false,
       "手动备份失败：读取工程失败：磁盘坏了",
       false,
       1,
       std::nullopt,
       {{29min, false}, {30min, true}},
       "warn:手动备份失败：读取工程失败：磁盘坏了"},
      {"a successful manual backup before today's automatic one",
       {{0min, BackupKind::manual, Made::ok}},
       true,
       "手动备份成功",
       true,
       0,
       std::nullopt,
       {{0min, true}},
       "info:手动备份完成："},
      {"three failed automatic backups end the day",
       {{0min, BackupKind::auto_, Made::fails},
        {30min, BackupKind::auto_, Made::fails},
        {30min, BackupKind::auto_, Made::fails}},
       false,
       "定时备份失败：读取工程失败：磁盘坏了",
       false,
       3,
       std::nullopt,
       {{30min, false}, {899min, false}, {900min, true}},
       "warn:定时备份失败：读取工程失败：磁盘坏了"},
      {"an automatic backup on a new day starts counting again",
       {{0min, BackupKind::auto_, Made::fails},
        {30min, BackupKind::auto_, Made::fails},
        {24h, BackupKind::auto_, Made::ok}},
       true,
       "定时备份成功",
       true,
       1,
       "2026-01-02",
       {{1min, false}, {24h, true}},
       "info:定时备份完成："},
      {"an automatic backup of an unchanged project",
       {{0min, BackupKind::auto_, Made::unchanged}},
       true,
       "工程没有变化，沿用上一份备份",
       false,
       1,
       "2026-01-01",
       {{1min, false}},
       "info:定时备份：工程没有变化，沿用上一份"},
      {"a failed manual backup after today's automatic success",
       {{0min, BackupKind::auto_, Made::ok}, {60min, BackupKind::manual, Made::fails}},
       false,
       "手动备份失败：读取工程失败：磁盘坏了",
       false,
       1,
       "2026-01-01",
       {{60min, false}},
       "warn:手动备份失败：读取工程失败：磁盘坏了"},
      {"a worker that ends abnormally",
       {{0min, BackupKind::auto_, Made::crashes}},
       false,
       "定时备份失败：备份任务异常退出：worker gone",
       false,
       1,
       std::nullopt,
       {{30min, true}},
       "warn:定时备份失败：备份任务异常退出：worker gone"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A folder per row keeps the saved record of one scenario, with its attempts and dates, out of
    // the next.
    data_dir = tmp.root() / ("data-" + std::to_string(++n));
    // Midnight UTC on 2026-01-01, which is 08:00 at UTC+8. The reset is needed because the row
    // before may have moved the clock by more than a day.
    clock.set_ms(1'767'225'600'000);
    LogCapture logs(halvane::logging::logger("halvane::backup"));
    // Results are dropped on purpose: many steps are meant to fail, and the row judges the saved
    // record and the log.
    for (const auto& step : row.steps) (void)run(step);

    const auto recorded = last();
    ASSERT_TRUE(recorded);
    // Holds because nothing has moved the clock since the last step; due_after() only computes a
    // later time.
    EXPECT_EQ(recorded->at, quarn_core::rfc3339_now(clock));
    EXPECT_EQ(recorded->ok, row.ok);
    EXPECT_EQ(recorded->message, row.message);
    EXPECT_EQ(recorded->file.has_value(), row.has_file);
    EXPECT_EQ(recorded->attempts, row.attempts);
    EXPECT_EQ(recorded->last_auto_ok_date, row.auto_ok_date);
    for (const auto& [wait, due] : row.due)
      EXPECT_EQ(due_after(wait), due) << "checked " << wait.count() << " min later";
    const auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    const std::string level = lines.back().level == spdlog::level::warn ? "warn:" : "info:";
    // The recorded file name is appended to the expected text, since it contains the clock's
    // milliseconds and cannot sensibly be written into the table.
    EXPECT_EQ(level + lines.back().message,
              row.log_line + (recorded->file ? *recorded->file : std::string()));
  }
}

// Backups made before an update or an import must not disturb the daily decision, so neither a
// success nor a failure creates backup.json.
TEST_F(RunBackup, OtherKindsAreLoggedButNotRecorded) {
  LogCapture logs(halvane::logging::logger("halvane::backup"));
  const auto made = run({0min, BackupKind::preupdate, Made::ok});
  ASSERT_TRUE(made);
  EXPECT_FALSE(fs::exists(data_dir / "backup.json"));
  EXPECT_EQ(logs.messages(spdlog::level::info),
            std::vector<std::string>{"升级前备份完成：" + *made->file});

  const auto failed = run({1min, BackupKind::preimport, Made::fails});
  ASSERT_FALSE(failed);
  // The caller gets the bare reason; the prefix naming the kind of backup is added only in the log
  // line.
  EXPECT_EQ(failed.error().joined(), "读取工程失败：磁盘坏了");
  EXPECT_FALSE(fs::exists(data_dir / "backup.json"));
  EXPECT_EQ(logs.messages(spdlog::level::warn),
            std::vector<std::string>{"导入前备份失败：读取工程失败：磁盘坏了"});
}

TEST_F(RunBackup, AResultThatCannotBeSavedIsLoggedAndTheBackupStillReturned) {
  // The data directory lies below a regular file, so the settings cannot be written.
  data_dir = tmp.write("plain", "x") / "data";
  LogCapture logs(halvane::logging::logger("halvane::backup"));
  const auto made = run({0min, BackupKind::manual, Made::ok});
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->file);
  const auto warnings = logs.messages(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("保存备份结果失败：创建数据目录失败：")) << warnings[0];
}

}  // namespace
