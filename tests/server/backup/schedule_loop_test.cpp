// The scheduled-backup loop through one day and the start of the next, in
// virtual time: the loop's waits end only when the test moves the clock.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/async/async_semaphore.hpp"
#include "core/async/task.hpp"
#include "server/backup/backup_settings.hpp"
#include "server/backup/schedule_loop.hpp"
#include "server/support/virtual_wait_timer.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvane::backup::BackupKind;
using halvane::backup::BackupOutcome;

std::string local_text(const quarn_core::LocalTime& t) {
  // Room for 31 characters and the terminator. The zero-padded "01 08:00:20" form takes 11, and
  // snprintf cuts off anything too long rather than writing past the buffer.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d %02d:%02d:%02d", t.day, t.hour, t.minute, t.second);
  return buf;
}

class ScheduleLoop : public ::testing::Test {
 protected:
  // The runner gets the same directory and clock that the settings were saved with, so the loop,
  // the settings file and the noted times agree on what day and time it is.
  ScheduleLoop() {
    EXPECT_TRUE(halvane::backup::save_settings(
        tmp.data_dir(), halvane::backup::BackupSettings{.time = "08:00"}, clock));
    runner.data_dir = tmp.data_dir();
    runner.lock = std::make_shared<quarn_core::AsyncMutex>();
    runner.clock = &clock;
    // Every automatic backup fails; the calls are noted by local time.
    runner.make = [this](const fs::path&, BackupKind kind,
                         const quarn_core::Clock& c) -> quarn_core::Result<BackupOutcome> {
      // The loop calls this on the io_context's thread while the test thread reads through
      // noted(), so both take the mutex.
      const std::lock_guard lock(mutex);
      // A kind other than automatic gets a leading "?", which makes the comparison with the
      // expected times fail.
      calls.push_back((kind == BackupKind::auto_ ? "" : "?") + local_text(c.local_now()));
      return quarn_core::fail("磁盘坏了");
    };
  }
  // The order matters: run() returns only once the loop's task has ended and the work guard is
  // gone, and join() waits for run(). The thread has to be joined here, because destroying a
  // joinable std::thread ends the process. It is not joinable when start() was never called.
  ~ScheduleLoop() override {
    task.abort();
    work.reset();
    if (thread.joinable()) thread.join();
  }

  void start() {
    task =
        quarn_core::Task::spawn(ioc.get_executor(), halvane::backup::schedule_loop(runner, timer));
    thread = std::thread([this] { ioc.run(); });
  }
  // Ends the pending wait and lets the loop run until it waits again.
  bool step() {
    if (!halvane_test::eventually([&] { return timer.pending().has_value(); })) return false;
    // Read before the clock moves, so that the wait begun afterwards can be told from the one just
    // ended.
    const auto begun = timer.waits_begun();
    // The time left is rounded up to whole milliseconds. Rounding down could leave the clock just
    // short of the deadline, and the wait would not end.
    timer.advance(
        std::chrono::ceil<std::chrono::milliseconds>(*timer.pending() - clock.monotonic()));
    return halvane_test::eventually([&] { return timer.waits_begun() > begun && timer.pending(); });
  }
  std::vector<std::string> noted() {
    const std::lock_guard lock(mutex);
    return calls;
  }

  halvane_test::TempDir tmp;
  // 2026-01-01 07:59:00 local (UTC+8).
  halvane_test::ManualClock clock{1'767'225'600'000 - 60'000};
  halvane_test::VirtualWaitTimer timer{clock};
  halvane::backup::BackupRunner runner;
  std::mutex mutex;
  std::vector<std::string> calls;
  asio::io_context ioc;
  // Keeps run() from returning while the loop has nothing ready to do. It is optional so that the
  // destructor can drop it before joining.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(ioc)};
  std::thread thread;
  quarn_core::Task task;
};

TEST_F(ScheduleLoop, AFailingBackupIsTriedThriceADayHalfAnHourApart) {
  start();
  ASSERT_TRUE(halvane_test::eventually([&] { return timer.pending().has_value(); }));
  EXPECT_EQ(*timer.pending() - clock.monotonic(), 20s) << "the first check waits 20 s";
  // Steps until the next day's 08:10 local time.
  const auto end_ms = clock.now_ms() + (24h + 11min) / 1ms;
  while (clock.now_ms() < end_ms) ASSERT_TRUE(step());
  // The clock starts at 07:59:00 and the first check comes at 07:59:20, so the expected times all
  // lie 20 seconds past a minute. Nothing follows the third try at 09:00:20 until the next day.
  EXPECT_EQ(noted(),
            (std::vector<std::string>{"01 08:00:20", "01 08:30:20", "01 09:00:20", "02 08:00:20"}));
  // Stepping ends at about 08:10 on the second day, before a second try at 08:30:20 could raise
  // the count, so the stored record is that of the day's first failure.
  const auto last = halvane::backup::load_settings(tmp.data_dir()).last;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->attempts, 1u) << "the new day counts again";
}

}  // namespace
