#include "server/support/logging_support.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace halvane_test {

namespace {

// Threads of this process, the caller included.
std::size_t thread_count() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

}  // namespace

ChildRun run_in_child(const std::function<int()>& body) {
  // A forked child has only the forking thread: locks other threads held stay
  // held, and pools started by earlier cases count workers that are not
  // there, so the child can wait for ever. These cases get a process of their
  // own; anywhere else they fail at once instead of hanging.
  if (const std::size_t threads = thread_count(); threads > 1) {
    ADD_FAILURE() << "forking from a process with " << threads
                  << " threads; run this suite in a process of its own (ctest does)";
    return ChildRun{};
  }
  char path[] = "/tmp/halvane-stderr-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(fd, STDERR_FILENO);
    close(fd);
    int rc = 97;
    try {
      rc = body();
    } catch (...) {
      rc = 98;
    }
    _exit(rc);
  }
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  ChildRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  run.stderr_text = ss.str();
  unlink(path);
  return run;
}

std::int64_t local_ms(int y, unsigned m, unsigned d, int hh, int mm, int ss, long utc_offset_sec) {
  using namespace std::chrono;
  const sys_seconds t = sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} +
                        seconds{ss} - seconds{utc_offset_sec};
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace halvane_test
