// Child runs through the real shell: what comes back, what is written in, and
// that nothing of the child's process group outlives the run.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn_platform::ChildOptions;
using quarn_platform::ChildRun;
using quarn_platform::run_child;

// Runs short shell scripts as real children and compares how they ended, what they wrote and which
// processes are left. The first half covers run_child, which takes a child from start to end in
// one call; the second covers its parts, spawn_in_group for starting and ChildHandle for waiting
// and killing, directly and through the launcher program. Helpers that must not survive write
// their id to a file, and gone_soon follows that id. Tests that use the launcher set its path
// first, and the path holds for the whole process.
std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Whether the process whose id the file holds is gone within a few seconds.
bool gone_soon(const fs::path& pid_file) {
  std::ifstream in(pid_file);
  pid_t pid = 0;
  // A missing or unreadable id counts as failure, so a helper that never started is not mistaken
  // for one that has ended.
  if (!(in >> pid) || pid <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Signal 0 only asks whether the process exists. The helper is a grandchild, so waitpid cannot
  // be used for it.
  while (::kill(pid, 0) == 0) {
    // A killed child of the shell may linger as a zombie of init for a moment.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // The state is the third field of stat, as in "123 (sleep) Z". Reading by words is enough
    // because the helpers' names hold no space. If the process vanishes before the read, the next
    // kill call finds it gone.
    std::string skip, state;
    if (stat >> skip >> skip >> state && state == "Z") return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(RunChild, ReportsHowTheChildEnded) {
  // exit_code is set for a child that exited and signal for one that a signal ended; a run cut off
  // at its limit has neither.
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    ChildOptions options;
    ChildRun::End end;
    std::optional<int> exit_code;
    std::optional<int> signal;
    std::string out;
    std::string err;
  };
  // In the row with the cap, ten letters are written and four kept, yet the exit code is still 0:
  // the surplus is dropped without disturbing the child. In the row with the null device, cat
  // meets the end of input at once, so the script reaches its echo.
  const Row rows[] = {
      {"both outputs kept apart",
       sh("echo out; echo err >&2; exit 3"),
       {},
       ChildRun::End::exited,
       3,
       std::nullopt,
       "out\n",
       "err\n"},
      {"standard input is the null device",
       sh("cat; echo done"),
       {},
       ChildRun::End::exited,
       0,
       std::nullopt,
       "done\n",
       ""},
      {"the input given is written and closed",
       {"/bin/cat"},
       {.stdin_text = "line one\nline two"},
       ChildRun::End::exited,
       0,
       std::nullopt,
       "line one\nline two",
       ""},
      {"output beyond the cap is dropped",
       sh("printf 'abcdefghij'"),
       {.capture = 4},
       ChildRun::End::exited,
       0,
       std::nullopt,
       "abcd",
       ""},
      {"a signal of its own",
       sh("kill -TERM $$"),
       {},
       ChildRun::End::exited,
       std::nullopt,
       SIGTERM,
       "",
       ""},
      {"killed at the limit, output so far kept",
       sh("echo early; exec sleep 30"),
       {.timeout = 300ms},
       ChildRun::End::timed_out,
       std::nullopt,
       std::nullopt,
       "early\n",
       ""},
      {"found through PATH",
       {"sh", "-c", "exit 0"},
       {},
       ChildRun::End::exited,
       0,
       std::nullopt,
       "",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto run = run_child(row.argv, row.options);
    // The outer result only says whether the child could be started. A non-zero exit, a signal or
    // a timeout is a successful run with that ending.
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->end, row.end);
    EXPECT_EQ(run->exit_code, row.exit_code);
    EXPECT_EQ(run->signal, row.signal);
    EXPECT_EQ(run->out, row.out);
    EXPECT_EQ(run->err, row.err);
  }
}

// More input than a pipe holds while the child writes as much back: neither
// side may wait on the other.
TEST(RunChild, LargeInputAndOutputFlowTogether) {
  const std::string input(1 << 20, 'x');
  // The input is 1,048,576 bytes against the 64 KiB a Linux pipe usually holds. cat stops reading
  // once its own output pipe is full, so writing everything before reading would hang. The cap is
  // raised to the input's size so that nothing is cut off.
  const auto run = run_child({"/bin/cat"}, {.stdin_text = input, .capture = input.size()});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_code, 0);
  // The size is compared on its own as well, which gives a short message next to the very long one
  // of a text mismatch.
  EXPECT_EQ(run->out.size(), input.size());
  EXPECT_EQ(run->out, input);
}

// A child that stops reading: the rest of the input is dropped, not a crash
// of this process by SIGPIPE.
TEST(RunChild, InputRefusedByTheChildIsDropped) {
  // The shell closes its standard input, so no reader is left and further writes fail with EPIPE.
  // One MiB is more than the pipe could swallow unnoticed, so the writer is sure to meet that
  // case.
  const auto run =
      run_child(sh("exec 0<&-; echo closed"), {.stdin_text = std::string(1 << 20, 'y')});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out, "closed\n");
}

TEST(RunChild, NothingOfTheGroupOutlivesTheRun) {
  struct Row {
    const char* name;
    std::string script;  // $1: the file for the helper's pid
    ChildOptions options;
    ChildRun::End end;
  };
  // The limits tell the cases apart. In the first row the helper sleeps 30 s with the output open,
  // so a run that waited for the end of output would hit its 20 s limit and report timed_out
  // instead of exited. In the second row the shell's wait keeps it busy past 300 ms.
  const Row rows[] = {
      // The helper holds the output open: the run ends with the shell anyway.
      {"the child ends while its helper runs on",
       "sleep 30 & echo $! > \"$1\"; echo started",
       {.timeout = 20s},
       ChildRun::End::exited},
      {"the child overruns its limit",
       "sleep 30 & echo $! > \"$1\"; wait",
       {.timeout = 300ms},
       ChildRun::End::timed_out},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    halvane_test::TempDir tmp;
    const fs::path pid_file = tmp.root() / "helper.pid";
    // After the script, "sh" becomes $0 and the file's path $1, so the path needs no quoting
    // inside the script.
    const auto run = run_child({"/bin/sh", "-c", row.script, "sh", pid_file.string()}, row.options);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->end, row.end);
    EXPECT_TRUE(gone_soon(pid_file)) << "the helper outlived the run";
  }
}

TEST(RunChild, AProgramThatCannotStartIsTheError) {
  halvane_test::TempDir tmp;
  const fs::path not_executable = tmp.write("plain.txt", "echo hi\n");
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    int error;
  };
  // The failed exec comes back as its errno value and not as a run with a shell-like exit code
  // such as 127.
  const Row rows[] = {
      {"no such program", {(tmp.root() / "missing").string()}, ENOENT},
      {"not found through PATH", {"halvane-no-such-program"}, ENOENT},
      {"a file without execute permission", {not_executable.string()}, EACCES},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto run = run_child(row.argv);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().value(), row.error);
  }
}

}  // namespace

namespace {

using quarn_platform::ChildHandle;
using quarn_platform::SpawnOptions;
using quarn_platform::spawn_in_group;

// Only the constructor acts: the path stays set after the object is gone, so a test that needs
// another path has to put this one back itself.
struct LauncherFromBuild {
  LauncherFromBuild() { quarn_platform::set_launcher_path(HALVANE_CHILD_LAUNCHER); }
};

// Reads until the write end is closed by everyone who holds it, then closes the descriptor, which
// the caller must not use again. An interrupted read is repeated; another error ends the text like
// the end of input.
std::string read_all(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Whether /proc still lists the process, zombie or not.
bool listed(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// Asks at least once, then every 5 ms for about 10 s. It is meant for states that arrive shortly
// after the call that causes them.
bool becomes(const std::function<bool()>& test) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!test()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ExitStatusText, WordsTheWaitStatus) {
  struct Row {
    std::string script;
    std::string text;
  };
  const Row rows[] = {
      {"exit 3", "exit status: 3"},
      {"exit 0", "exit status: 0"},
      {"kill -KILL $$", "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", "signal: 15 (SIGTERM)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    // The scripts print nothing, so both output pipes can be closed straight away. Real children
    // are used so that the text is made from a wait status the system itself produced.
    auto started = spawn_in_group(sh(row.script));
    ASSERT_TRUE(started);
    ::close(started->out);
    ::close(started->err);
    ChildHandle child(started->pid);
    const auto status = child.wait_for(10s);
    // Two layers: the outer one fails when waiting itself fails, the inner one is empty while the
    // child still runs. Only **status is the raw wait status.
    ASSERT_TRUE(status && *status);
    EXPECT_EQ(quarn_platform::exit_status_text(**status), row.text);
  }
}

TEST(ChildHandle, AsksWithoutWaitingAndWaitsWithALimit) {
  // The shell blocks in read until the test writes a line, so the checks for a running child below
  // do not depend on timing.
  auto started = spawn_in_group({"/bin/sh", "-c", "read line; exit 4"}, {.stdin_pipe = true});
  ASSERT_TRUE(started);
  ChildHandle child(started->pid);
  const auto running = child.try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  // The limit passing is not an error: the result is present but empty, and the child goes on
  // running.
  const auto still = child.wait_for(50ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still);
  ASSERT_EQ(::write(started->in, "x\n", 2), 2);
  ::close(started->in);
  const auto ended = child.wait_for(10s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(quarn_platform::exit_status_text(**ended), "exit status: 4");
  // Asked again, the status is the same and nothing is waited for twice.
  const auto again = child.try_wait();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **ended);
  ::close(started->out);
  ::close(started->err);
}

// Dropping the handle ends the child and the helper it started, and reaps
// the child: no zombie stays listed.
TEST(ChildHandle, DroppingKillsTheGroupAndReaps) {
  halvane_test::TempDir tmp;
  const fs::path pid_file = tmp.root() / "helper.pid";
  auto started = spawn_in_group(
      {"/bin/sh", "-c", "sleep 30 & echo $! > \"$1\"; echo up; wait", "sh", pid_file.string()});
  ASSERT_TRUE(started);
  const pid_t pid = started->pid;
  char first[3] = {};
  // The script writes the helper's id before it prints "up", so once these three bytes have
  // arrived the file is ready and the handle may be dropped.
  ASSERT_EQ(::read(started->out, first, 3), 3);
  {
    // Nothing is called on the handle; leaving the block runs its destructor, and that is what the
    // two checks below judge.
    ChildHandle child(pid);
  }
  EXPECT_TRUE(gone_soon(pid_file)) << "the helper outlived the handle";
  // A zombie would still be listed in /proc, so this passes only once the child has been waited
  // for.
  EXPECT_TRUE(becomes([pid] { return !listed(pid); })) << "the child was not reaped";
  ::close(started->out);
  ::close(started->err);
}

TEST(SpawnInGroup, GivesTheChildItsFolderEnvironmentAndInput) {
  const LauncherFromBuild launcher;
  halvane_test::TempDir tmp;
  for (const bool through_launcher : {false, true}) {
    SCOPED_TRACE(through_launcher ? "through the launcher" : "directly");
    // The given environment replaces the inherited one: HOME is not in the list, so the script
    // prints "none" for it, and PATH has to be named if the child is to have it.
    const SpawnOptions options{.stdin_pipe = true,
                               .cwd = tmp.root(),
                               .env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"},
                               .through_launcher = through_launcher};
    auto started = spawn_in_group(sh("read line; echo \"$line $(pwd) $ONLY ${HOME:-none}\""), options);
    ASSERT_TRUE(started) << started.error().message();
    ChildHandle child(started->pid);
    ASSERT_EQ(::write(started->in, "hello\n", 6), 6);
    ::close(started->in);
    // read_all also closes this descriptor. The expected folder is made canonical because pwd,
    // started without a PWD variable, prints the path with symlinks resolved.
    EXPECT_EQ(read_all(started->out),
              "hello " + fs::canonical(tmp.root()).string() + " this none\n");
    ::close(started->err);
  }
}

TEST(SpawnInGroup, OutputToTheNullDeviceNeverBlocksTheChild) {
  // Far more than a pipe holds: with pipes nobody reads, the child would hang.
  auto started = spawn_in_group(sh("head -c 2000000 /dev/zero; head -c 2000000 /dev/zero >&2; exit 4"),
                                {.output_to_null = true});
  ASSERT_TRUE(started) << started.error().message();
  // With the null device there are no pipes, so both descriptors are -1 and there is nothing to
  // close afterwards.
  EXPECT_EQ(started->out, -1);
  EXPECT_EQ(started->err, -1);
  ChildHandle child(started->pid);
  const auto status = child.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(status && status->has_value());
  EXPECT_TRUE(WIFEXITED(**status));
  EXPECT_EQ(WEXITSTATUS(**status), 4);
}

// Here the launcher has started and it is the program behind it that fails. The errno must still
// reach the caller from spawn_in_group, with the same values that run_child gives for these three
// cases.
TEST(SpawnInGroup, AProgramTheLauncherCannotStartIsTheError) {
  const LauncherFromBuild launcher;
  halvane_test::TempDir tmp;
  const fs::path not_executable = tmp.write("plain.txt", "echo hi\n");
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    int error;
  };
  const Row rows[] = {
      {"no such program", {(tmp.root() / "missing").string()}, ENOENT},
      {"not found through PATH", {"halvane-no-such-program"}, ENOENT},
      {"a file without execute permission", {not_executable.string()}, EACCES},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto started = spawn_in_group(row.argv, {.through_launcher = true});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().value(), row.error);
  }
}

TEST(SpawnInGroup, AMissingLauncherIsNamedNotTheProgram) {
  halvane_test::TempDir tmp;
  quarn_platform::set_launcher_path(tmp.root() / quarn_platform::kLauncherName);
  const auto started = spawn_in_group({"true"}, {.search_path = true, .through_launcher = true});
  // Put back before the first assertion, because a failing ASSERT leaves the test at once and
  // later tests would then run with the missing path.
  quarn_platform::set_launcher_path(HALVANE_CHILD_LAUNCHER);
  ASSERT_FALSE(started);
  // The value is ENOENT just as for a missing program, so only the category tells the two apart.
  // Categories are compared by address, since each is a single object.
  EXPECT_EQ(&started.error().category(), &quarn_platform::launcher_category());
  EXPECT_EQ(started.error().value(), ENOENT);
  EXPECT_NE(started.error().message().find(quarn_platform::kLauncherName), std::string::npos)
      << started.error().message();
}

// The parent-death signal follows the thread that spawned: when that thread
// ends, the child started through the launcher is killed.
TEST(SpawnInGroup, TheLaunchedChildEndsWithItsSpawningThread) {
  const LauncherFromBuild launcher;
  std::expected<quarn_platform::SpawnedChild, std::error_code> started;
  // join() returns after the thread has ended, so the signal is already due when the handle is
  // made. The sleep of 30 s outlasts the 10 s wait below, so the child cannot pass by ending on
  // its own.
  std::thread([&] { started = spawn_in_group({"sleep", "30"}, {.through_launcher = true}); }).join();
  ASSERT_TRUE(started) << started.error().message();
  ChildHandle child(started->pid);
  const auto status = child.wait_for(10s);
  ASSERT_TRUE(status && *status) << "the child outlived its spawning thread";
  EXPECT_EQ(quarn_platform::exit_status_text(**status), "signal: 9 (SIGKILL)");
  ::close(started->out);
  ::close(started->err);
}

}  // namespace

namespace {

// A helper that leaves the plugin's process group and session (setsid) is
// beyond any signal to the group; the launcher still ends it with the
// program, however the program ends, and passes the program's end on.
TEST(SpawnInGroup, EveryProcessTheProgramStartsEndsWithIt) {
  const LauncherFromBuild launcher;
  // The end action is what varies: closing the input lets the script's read return and reach exit
  // 3, while the other two signal the group through the handle.
  struct Row {
    const char* name;
    std::function<void(const quarn_platform::SpawnedChild&, ChildHandle&)> end;
    std::string status;
  };
  const Row rows[] = {
      {"the program ends by itself", [](const auto& started, ChildHandle&) { ::close(started.in); },
       "exit status: 3"},
      {"SIGTERM to the group", [](const auto&, ChildHandle& child) { child.terminate(); },
       "signal: 15 (SIGTERM)"},
      {"SIGKILL to the group", [](const auto&, ChildHandle& child) { child.kill(); },
       "signal: 9 (SIGKILL)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    halvane_test::TempDir tmp;
    const fs::path pid_file = tmp.root() / "helper.pid";
    // The helper writes its own id, then becomes a long sleep in a session of its own.
    const std::string script = "setsid sh -c 'echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 300' '" +
                               pid_file.string() + "' & read line; exit 3";
    auto started =
        spawn_in_group(sh(script), {.stdin_pipe = true, .through_launcher = true, .output_to_null = true});
    ASSERT_TRUE(started) << started.error().message();
    ChildHandle child(started->pid);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Ending the program before the helper exists would prove nothing, so the row's action waits
    // for the id file.
    while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(pid_file)) << "the helper never started";
    row.end(*started, child);
    // The handle watches the launcher process, so the status seen here is the program's ending as
    // the launcher passed it on.
    const auto status = child.wait_for(10s);
    ASSERT_TRUE(status && *status) << "the launcher outlived the program";
    EXPECT_EQ(quarn_platform::exit_status_text(**status), row.status);
    EXPECT_TRUE(gone_soon(pid_file)) << "the helper outlived the program";
    // The first row has closed this descriptor in its own action. Closing it twice could hit
    // another file that was given the same number in between.
    if (row.status != "exit status: 3") ::close(started->in);
  }
}

// The server gone (its spawning thread ends) ends the helpers too.
TEST(SpawnInGroup, HelpersEndWhenTheSpawningThreadEnds) {
  const LauncherFromBuild launcher;
  halvane_test::TempDir tmp;
  const fs::path pid_file = tmp.root() / "helper.pid";
  const std::string script = "setsid sh -c 'echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 300' '" +
                             pid_file.string() + "' & sleep 300";
  std::expected<quarn_platform::SpawnedChild, std::error_code> started;
  // The spawning thread stands for the server. It stays until the id file is there, because its
  // end sets off the kill and the helper must be running by then.
  std::thread([&] {
    started = spawn_in_group(sh(script), {.through_launcher = true, .output_to_null = true});
    // Ends only once the helper is there.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
  }).join();
  ASSERT_TRUE(started) << started.error().message();
  ChildHandle child(started->pid);
  ASSERT_TRUE(fs::exists(pid_file)) << "the helper never started";
  // Both the program and the helper would sleep for 300 s, so an end within 10 s can only come
  // from the thread's end.
  const auto status = child.wait_for(10s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE(gone_soon(pid_file)) << "the helper outlived the server's thread";
}

}  // namespace
