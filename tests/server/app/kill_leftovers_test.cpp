// What a killed process leaves behind: which names are a writer's leftovers,
// whose of them go at start-up, and the start-up that removes them.

#include "server/app/kill_leftovers.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/app/build_app.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::app::leftover_pid;

// Checks the clean-up after a killed process in three stages. The name parsers run over tables of
// names and must give the process id held in the name, or nothing. Then remove_kill_leftovers
// walks a prepared tree with a made-up probe, so that which processes run, and since when, is
// fixed by the test. Last, build_app starts on a real directory with the id of a child that has
// ended. A file goes only when its folder, its name and the state of the process named all agree.
TEST(KillLeftovers, NamesThatAreLeftovers) {
  struct Row {
    const char* name;
    std::optional<pid_t> pid;
  };
  // The id is found from the end of the name, because the part before it may hold dots itself:
  // ".a.b.json.99.12.tmp" gives 99, with 12 as the count after it. Something must stand before the
  // id, so ".4242.7.tmp" gives nothing, and 0 is not accepted as a process id.
  const Row rows[] = {
      {".tags.json.4242.7.tmp", 4242},
      {".screen.json.1.0.tmp", 1},
      {".a.b.json.99.12.tmp", 99},
      {".project-20260101-080000-manual.quarn.zip.4242-3.pending", 4242},
      {"..project-20260101-080000-manual.quarn.zip.4242-3.pending.4242-4.part", 4242},
      {".project-20260101-080000-export.quarn.zip.77-0.part", 77},
      // Not a writer's name: kept whatever it holds.
      {"tags.json", std::nullopt},
      {"tags.json.4242.7.tmp", std::nullopt},  // no leading dot
      {".tags.json.tmp", std::nullopt},
      {".tags.json.x.7.tmp", std::nullopt},
      {".tags.json.4242.tmp", std::nullopt},
      {"..4242.7.tmp", std::nullopt},
      {".4242.7.tmp", std::nullopt},
      {".tags.json.0.7.tmp", std::nullopt},
      {"project-20260101-080000-manual.quarn.zip", std::nullopt},
      {".other.zip.4242-3.pending", std::nullopt},
      {".project-x.quarn.zip.4242.pending", std::nullopt},
      {".project-x.quarn.zip.4242-.pending", std::nullopt},
      {".notes.txt.4242-1.part", std::nullopt},
      {".deleting-main-123", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(leftover_pid(row.name), row.pid) << row.name;
}

TEST(KillLeftovers, NamesOfSpooledBodiesAndExports) {
  using halvane::app::export_leftover_pid;
  using halvane::app::spool_leftover_pid;
  struct Row {
    const char* name;
    std::optional<pid_t> spool;
    std::optional<pid_t> exported;
  };
  // No name belongs to both parsers. The random ending of a spooled body must have exactly six
  // characters, while an export needs digits on both sides of its dash and a known ending, so
  // "db-4242-8.sqlite-wal" is not matched.
  const Row rows[] = {
      {"halvane-body-4242-Ab3xYz", 4242, std::nullopt},
      {"halvane-body-4242-Ab3xY", std::nullopt, std::nullopt},  // five characters
      {"halvane-body-Ab3xYz", std::nullopt, std::nullopt},       // no process id
      {"halvane-body-0-Ab3xYz", std::nullopt, std::nullopt},
      {"export-4242-7.quarn.zip", std::nullopt, 4242},
      {"db-4242-8.sqlite", std::nullopt, 4242},
      {".export-4242-7.quarn.zip.4242-9.part", std::nullopt, 4242},
      {"export-4242-.quarn.zip", std::nullopt, std::nullopt},
      {"export-x-7.quarn.zip", std::nullopt, std::nullopt},
      {"db-4242-8.sqlite-wal", std::nullopt, std::nullopt},
      {"notes.txt", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(spool_leftover_pid(row.name), row.spool) << row.name;
    EXPECT_EQ(export_leftover_pid(row.name), row.exported) << row.name;
  }
}

TEST(KillLeftovers, OnlyFilesOfGoneOrLaterProcessesGo) {
  halvane_test::TempDir tmp;
  const fs::path data = tmp.data_dir();
  // 10: gone. 20: runs, started after the files were written (a restart
  // that took the id). 30: runs and started before them, still writing.
  // 40: runs, start unknown.
  const std::map<pid_t, std::optional<std::int64_t>> running = {
      {20, std::numeric_limits<std::int64_t>::max()}, {30, 0}, {40, std::nullopt}};
  // started_ns uses at(), which throws for an id not in the map. The code under test must
  // therefore ask alive first and never ask for the start of 10. The start times are extremes: the
  // maximum is later than the time of a file written here, and 0 is earlier.
  const halvane::app::ProcessProbe probe{
      .alive = [&](pid_t pid) { return running.contains(pid); },
      .started_ns = [&](pid_t pid) { return running.at(pid); },
  };
  struct Row {
    std::string path;
    bool removed;
  };
  // The same name can have two fates: "export-10-3.quarn.zip" goes from .export-tmp and stays in
  // backups.
  const std::vector<Row> rows = {
      {"project/.tags.json.10.1.tmp", true},
      {"project/.oee.json.20.2.tmp", true},
      {"project/.collect.json.30.3.tmp", false},
      {"project/.history.json.40.4.tmp", false},
      {"project/screens/.seeded.10.5.tmp", true},
      {"project/screens/main/.screen.json.10.6.tmp", true},
      {"project/screens/main/backups/.screen-1.json.10.7.tmp", true},
      {"pending-plans/.p1.json.10.8.tmp", true},
      {".backup.json.10.9.tmp", true},
      {"backups/.project-20260101-080000-manual.quarn.zip.10-1.pending", true},
      {"backups/..project-20260101-080000-manual.quarn.zip.10-1.pending.10-2.part", true},
      {"backups/.project-20260101-080000-manual.quarn.zip.30-1.pending", false},
      {"project/tags.json", false},
      {"project/.tags.json.tmp", false},
      {"backups/project-20260101-080000-manual.quarn.zip", false},
      {"project/screens/main/screen.json", false},
      // Below the folders the program writes: not looked at.
      {"project/screens/main/deep/.screen.json.10.1.tmp", false},
      // Spooled bodies and what exports leave, in their own folders only.
      {".upload-tmp/halvane-body-10-Ab3xYz", true},
      {".upload-tmp/halvane-body-30-Ab3xYz", false},
      {"plugins/.staging/halvane-body-10-Qw3rTy", true},
      {"halvane-body-10-Ab3xYz", false},
      {".export-tmp/export-10-3.quarn.zip", true},
      {".export-tmp/db-20-4.sqlite", true},
      {".export-tmp/.export-10-5.quarn.zip.10-6.part", true},
      {".export-tmp/export-30-3.quarn.zip", false},
      {".export-tmp/notes.txt", false},
      {"backups/export-10-3.quarn.zip", false},
  };
  // Written now, so the file times fall between the start times given for 30 and 20.
  for (const Row& row : rows) tmp.write("data/" + row.path, "x");
  // The folder of a leftover name is not a file and stays.
  fs::create_directories(data / "project" / ".alarms.json.10.1.tmp");

  // 14 is the number of rows marked true; the directory made above must not be counted.
  EXPECT_EQ(halvane::app::remove_kill_leftovers(data, probe), 14u);
  for (const Row& row : rows) EXPECT_EQ(fs::exists(data / row.path), !row.removed) << row.path;
  EXPECT_TRUE(fs::is_directory(data / "project" / ".alarms.json.10.1.tmp"));
}

// Gives the id of a process that has surely ended, by forking a child that exits at once and
// waiting for it. Without waitpid the child would stay a zombie, and its id would still look
// alive. The child uses _exit so that it neither runs the exit handlers nor flushes the buffers
// copied from the test process.
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(KillLeftovers, StartUpRemovesThem) {
  halvane_test::TempDir tmp;
  const pid_t gone = gone_pid();
  // These paths start at the root of the temporary directory, hence the leading "data/" and the
  // checks against tmp.root() below.
  const std::string tags_tmp = "data/project/.tags.json." + std::to_string(gone) + ".0.tmp";
  const std::string pending = "data/backups/.project-20260101-080000-manual.quarn.zip." +
                              std::to_string(gone) + "-0.pending";
  // This process's own id on a file written now: a live writer's.
  const std::string own = "data/project/.oee.json." + std::to_string(::getpid()) + ".0.tmp";
  // A body being spooled and a download cut off when the process was killed.
  const std::string spooled = "data/.upload-tmp/halvane-body-" + std::to_string(gone) + "-Ab3xYz";
  const std::string exported = "data/.export-tmp/export-" + std::to_string(gone) + "-0.quarn.zip";
  tmp.write(spooled, "zip");
  tmp.write(exported, "zip");
  tmp.write(tags_tmp, "[]");
  tmp.write(pending, "zip");
  tmp.write(own, "{}");
  tmp.write("data/project/collect.json", "{}");
  tmp.write("data/backups/notes.txt", "kept");

  // Declared before app, which gets its address through setup, so it is destroyed after it.
  halvane_test::ManualClock clock;
  halvane::runtime::AppSetup setup;
  setup.clock = &clock;
  const auto bound = *quarn_core::net::SocketAddress::parse("127.0.0.1:41235");
  auto app = halvane::runtime::build_app(tmp.data_dir(), bound, "console", setup, {});
  ASSERT_TRUE(app) << app.error().joined();

  // app is still alive here, so the files went during start-up and not at shutdown.
  EXPECT_FALSE(fs::exists(tmp.root() / spooled));
  EXPECT_FALSE(fs::exists(tmp.root() / exported));
  EXPECT_FALSE(fs::exists(tmp.root() / tags_tmp));
  EXPECT_FALSE(fs::exists(tmp.root() / pending));
  // This process runs and started before the file was written, so the file may still be in use.
  EXPECT_TRUE(fs::exists(tmp.root() / own));
  EXPECT_TRUE(fs::exists(tmp.data_dir() / "backups/notes.txt"));
  EXPECT_TRUE(fs::exists(tmp.data_dir() / "project/collect.json"));
}

}  // namespace
