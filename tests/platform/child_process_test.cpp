// Child runs through the real shell: what comes back, what is written in, and
// that nothing of the child's process group outlives the run.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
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

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Whether the process whose id the file holds is gone within a few seconds.
bool gone_soon(const fs::path& pid_file) {
  std::ifstream in(pid_file);
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (::kill(pid, 0) == 0) {
    // A killed child of the shell may linger as a zombie of init for a moment.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string skip, state;
    if (stat >> skip >> skip >> state && state == "Z") return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(RunChild, ReportsHowTheChildEnded) {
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
  const auto run = run_child({"/bin/cat"}, {.stdin_text = input, .capture = input.size()});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out.size(), input.size());
  EXPECT_EQ(run->out, input);
}

// A child that stops reading: the rest of the input is dropped, not a crash
// of this process by SIGPIPE.
TEST(RunChild, InputRefusedByTheChildIsDropped) {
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
