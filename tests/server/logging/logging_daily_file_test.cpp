/*
 * Drives the daily log writer with a hand-set clock inside a temporary folder, then reads the
 * folder back. The date at the moment of a write picks the file; opening a file for another day is
 * also when expired ones are removed. The tests move the clock, plant files between writes and
 * compare names and contents, so the order of those steps is what gives each test its meaning.
 * Failing opens, the copy to standard error and writing from several threads through spdlog are
 * covered as well.
 */
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "server/support/logging_support.hpp"
#include "server/logging/daily_file_writer.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::logging::DailyFileWriter;
using halvane_test::local_ms;
using halvane_test::names_in;

// Writers take the fixture's clock, and a later at() changes the day they see. They are created
// inside the test bodies, so they are gone before the clock and the folder are destroyed.
class DailyFiles : public ::testing::Test {
 protected:
  fs::path logs() const { return tmp.data_dir() / "logs"; }
  std::unique_ptr<DailyFileWriter> writer(std::uint32_t retention, bool copy = false) {
    return std::make_unique<DailyFileWriter>(logs(), retention, copy, clock);
  }
  // Takes local time, since file names follow the local date. Noon by default keeps a test well
  // away from midnight unless it asks for it.
  void at(int y, unsigned m, unsigned d, int hh = 12, int mm = 0, int ss = 0) {
    clock.set_ms(local_ms(y, m, d, hh, mm, ss));
  }
  // Plants a file behind the writer's back. The path is relative to the temporary root and has to
  // name the same folder as logs(); read() relies on the same match.
  void touch(const std::string& name, std::string_view text = "old\n") {
    tmp.write(fs::path("data/logs") / name, text);
  }
  std::string read(const std::string& name) const { return tmp.read(fs::path("data/logs") / name); }

  halvane_test::TempDir tmp;
  halvane_test::ManualClock clock;
};

// The writer is made before the clock is set, so the expected name also shows that the date is
// read when a line is written, not at construction.
TEST_F(DailyFiles, NothingOnDiskBeforeTheFirstLine) {
  auto w = writer(14);
  EXPECT_FALSE(fs::exists(logs()));
  at(2026, 12, 17);
  w->write_line("first\n");
  EXPECT_EQ(names_in(logs()), std::set<std::string>{"quarn-2026-12-17.log"});
  EXPECT_EQ(read("quarn-2026-12-17.log"), "first\n");
}

TEST_F(DailyFiles, MidnightStartsANewFileAndPrunesOnce) {
  auto w = writer(14);
  at(2026, 12, 17, 23, 59, 59);
  w->write_line("evening\n");
  // kept on the 17th (cutoff 12-03), expired from the 18th on (cutoff 12-04)
  touch("quarn-2026-12-03.log");
  at(2026, 12, 18, 0, 0, 1);
  w->write_line("morning\n");
  EXPECT_EQ(names_in(logs()),
            (std::set<std::string>{"quarn-2026-12-17.log", "quarn-2026-12-18.log"}));
  EXPECT_EQ(read("quarn-2026-12-17.log"), "evening\n");
  EXPECT_EQ(read("quarn-2026-12-18.log"), "morning\n");

  // later lines of the same day append and do not prune again
  touch("quarn-2026-12-01.log");
  at(2026, 12, 18, 9);
  w->write_line("later\n");
  EXPECT_EQ(read("quarn-2026-12-18.log"), "morning\nlater\n");
  // With the 18th's cutoff at 12-04 this file is long expired. That it is still there shows that
  // pruning goes with opening a day's file, not with each line.
  EXPECT_TRUE(fs::exists(logs() / "quarn-2026-12-01.log"));
}

TEST_F(DailyFiles, RetentionRemovesOnlyDatedFilesBeforeTheCutoff) {
  struct Row {
    std::uint32_t retention;
    int y;
    unsigned m, d;
    std::set<std::string> present, kept;
  };
  // Names that come close to the pattern but must survive every retention: an impossible date (30
  // February), a one-digit month, a five-digit year, an extra suffix, no date, no prefix.
  const std::set<std::string> odd = {
      "quarn-notes.log",       "quarn-2026-02-30.log",     "quarn-.log", "quarn-2026-1-05.log",
      "quarn-20261-01-01.log", "quarn-2026-12-01.log.bak", "notes.txt",  "2026-12-01.log"};
  // The cutoff is today minus the retention in days, and a file dated on the cutoff stays: 14 days
  // before 12-17 is 12-03, so 12-02 goes and 12-03 is kept. One day before 1 March 2026 is 28
  // February, which crosses a month end. Zero turns removal off. The largest 32-bit value puts the
  // cutoff far before year 0; if that subtraction wrapped, files would vanish.
  const Row rows[] = {
      {14,
       2026,
       12,
       17,
       {"quarn-2025-12-31.log", "quarn-2026-11-30.log", "quarn-2026-12-02.log",
        "quarn-2026-12-03.log", "quarn-2026-12-17.log", "quarn-2027-01-01.log"},
       {"quarn-2026-12-03.log", "quarn-2026-12-17.log", "quarn-2027-01-01.log"}},
      {1,
       2026,
       3,
       1,
       {"quarn-2026-02-27.log", "quarn-2026-02-28.log"},
       {"quarn-2026-02-28.log", "quarn-2026-03-01.log"}},
      {0,
       2026,
       12,
       17,
       {"quarn-1999-01-01.log", "quarn-2026-12-16.log"},
       {"quarn-1999-01-01.log", "quarn-2026-12-16.log", "quarn-2026-12-17.log"}},
      {4'294'967'295u,
       2026,
       12,
       17,
       {"quarn-0000-01-01.log", "quarn-2026-12-16.log"},
       {"quarn-0000-01-01.log", "quarn-2026-12-16.log", "quarn-2026-12-17.log"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.retention);
    // The rows share one temporary folder, so each has to start from an empty one.
    fs::remove_all(logs());
    for (const auto& n : r.present) touch(n);
    for (const auto& n : odd) touch(n);
    // a folder with an expired name, and the plugin log folder with such a file inside
    fs::create_directories(logs() / "quarn-2020-01-01.log");
    touch("plugins/quarn-2020-01-01.log");
    at(r.y, r.m, r.d);
    // A fresh writer for each row makes this line its first, which opens the day's file and
    // triggers the pruning. The file it creates is why today's name is in every kept set.
    writer(r.retention)->write_line("x\n");

    std::set<std::string> expected = r.kept;
    expected.insert(odd.begin(), odd.end());
    // Neither folder may go: the first has an expired name but is not a regular file, and the
    // second shows that the search does not descend into subfolders.
    expected.insert({"quarn-2020-01-01.log", "plugins"});
    EXPECT_EQ(names_in(logs()), expected);
    EXPECT_TRUE(fs::exists(logs() / "plugins" / "quarn-2020-01-01.log"));
  }
}

// Both days' files already hold text when the writer comes back to them, so opening has to append;
// truncating would lose "yesterday" or "a".
TEST_F(DailyFiles, ClockGoingBackAppendsToTheEarlierDay) {
  auto w = writer(14);
  at(2026, 12, 17);
  w->write_line("a\n");
  touch("quarn-2026-12-16.log", "yesterday\n");
  touch("quarn-2026-12-01.log");  // expired for either day
  at(2026, 12, 16, 23);
  w->write_line("b\n");
  at(2026, 12, 17, 1);
  w->write_line("c\n");
  EXPECT_EQ(read("quarn-2026-12-16.log"), "yesterday\nb\n");
  EXPECT_EQ(read("quarn-2026-12-17.log"), "a\nc\n");
  EXPECT_FALSE(fs::exists(logs() / "quarn-2026-12-01.log"));
}

// A folder in the place of the 18th's file makes the open fail. The line must not fall back into
// the 17th's file, and the next write has to try again although the date has not changed in
// between.
TEST_F(DailyFiles, FailedOpenDropsTheLineAndRetriesWithTheOldFileUntouched) {
  auto w = writer(14);
  at(2026, 12, 17);
  w->write_line("a\n");
  fs::create_directories(logs() / "quarn-2026-12-18.log");  // cannot be opened as a file
  at(2026, 12, 18);
  w->write_line("lost\n");
  fs::remove(logs() / "quarn-2026-12-18.log");
  w->write_line("b\n");
  EXPECT_EQ(read("quarn-2026-12-17.log"), "a\n");
  EXPECT_EQ(read("quarn-2026-12-18.log"), "b\n");
}

// Runs in a child process so that its standard error can be captured whole. With a plain file
// where the folder should be, the first two lines reach only standard error; once it is removed,
// the third also lands in the daily file, which the parent reads afterwards.
TEST_F(DailyFiles, LogsBeingAFileStillCopiesEveryLineToStandardError) {
  at(2026, 12, 17);
  tmp.write("data/logs", "not a folder");
  const auto run = halvane_test::run_in_child([&] {
    auto w = writer(14, /*copy=*/true);
    w->write_line("one\n");
    w->write_line("two\n");
    fs::remove(logs());
    w->write_line("three\n");
    return 0;
  });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.stderr_text, "one\ntwo\nthree\n");
  EXPECT_EQ(read("quarn-2026-12-17.log"), "three\n");
}

TEST_F(DailyFiles, LinesFromManyThreadsStayWholeAndAppearOnce) {
  auto sink = std::shared_ptr<DailyFileWriter>(writer(14));
  spdlog::logger log("halvane::test", sink);
  log.set_level(spdlog::level::trace);
  at(2026, 12, 17);

  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::multiset<std::string> expected;
  // Thread and line number make each text unique, and the multiset would reveal a lost line as
  // well as a doubled one. Padding runs from 0 to 699 characters so that lines differ in length:
  // for t=1, i=19 it is (703 + 1) % 700 = 4.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i)
      expected.insert(fmt::format("t{} n{} {}", t, i, std::string((i * 37 + t) % 700, 'x')));

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i)
        log.info("t{} n{} {}", t, i, std::string((i * 37 + t) % 700, 'x'));
    });
  for (auto& th : threads) th.join();

  const std::string prefix_end = " INFO halvane::test: ";
  std::multiset<std::string> got;
  for (const auto& line : halvane_test::split_lines(read("quarn-2026-12-17.log"))) {
    const auto pos = line.find(prefix_end);
    // The time stamp takes 27 characters and a space follows, so the padded level begins at index
    // 28. A line torn or merged by another thread would have it elsewhere or not at all.
    ASSERT_EQ(pos, 28u) << line.substr(0, 80);
    got.insert(line.substr(pos + prefix_end.size()));
  }
  EXPECT_TRUE(got == expected) << "lines in file: " << got.size();
}

}  // namespace
