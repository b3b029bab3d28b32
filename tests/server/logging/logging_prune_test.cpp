/*
 * Runs the pruning of daily log files against a temporary data directory and a hand-set clock. The
 * count and byte total it returns are checked together with what is left in the logs folder.
 */
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "server/support/logging_support.hpp"
#include "server/logging/prune.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::logging::prune_old_logs;
using halvane::logging::PrunedLogs;

TEST(LoggingPrune, MissingFolderGivesNothing) {
  halvane_test::TempDir tmp;
  halvane_test::ManualClock clock;
  EXPECT_EQ(prune_old_logs(tmp.data_dir(), clock), (PrunedLogs{0, 0}));
}

// Half past midnight local time: in zones well east of Greenwich the UTC date is still the 16th,
// so taking today from UTC would keep the wrong file there.
TEST(LoggingPrune, RemovesEveryDailyFileButTodaysWhateverItsName) {
  halvane_test::TempDir tmp;
  halvane_test::ManualClock clock(halvane_test::local_ms(2026, 12, 17, 0, 30, 0));
  tmp.write("data/logs/quarn-2026-12-16.log", "12345");
  tmp.write("data/logs/quarn-notes.log", "1234567");
  tmp.write("data/logs/quarn-2026-02-30.log", "123");
  tmp.write("data/logs/quarn-2026-12-17.log", "today");
  tmp.write("data/logs/notes.txt", "n");
  tmp.write("data/logs/quarn-old.txt", "o");
  tmp.write("data/logs/plugins/quarn-2020-01-01.log", "p");
  tmp.write("data/logs/quarn-x.log/inner", "folder of that name");
  fs::create_directories(tmp.data_dir() / "logs" / "quarn-empty.log");

  // The three removed files hold 5 + 7 + 3 = 15 bytes. Folders named like logs stay, as does the
  // matching name inside plugins.
  EXPECT_EQ(prune_old_logs(tmp.data_dir(), clock), (PrunedLogs{3, 15}));
  EXPECT_EQ(halvane_test::names_in(tmp.data_dir() / "logs"),
            (std::set<std::string>{"quarn-2026-12-17.log", "notes.txt", "quarn-old.txt", "plugins",
                                   "quarn-x.log", "quarn-empty.log"}));
  EXPECT_TRUE(fs::exists(tmp.data_dir() / "logs/plugins/quarn-2020-01-01.log"));

  EXPECT_EQ(prune_old_logs(tmp.data_dir(), clock), (PrunedLogs{0, 0}));
}

}  // namespace
