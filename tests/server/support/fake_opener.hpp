#pragma once
// A fake folder opener first on PATH that records how it was started, and
// the environment guard that puts it there.

#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/open_path.hpp"

namespace halvane_test {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// What the fake opener wrote: its pid, its arguments, where fds 0-2 led and
// what every descriptor it held led to.
struct OpenerRecord {
  pid_t pid = 0;
  std::vector<std::string> args;
  std::string fd0, fd1, fd2;
  std::vector<std::string> held;
};

class FakeOpener {
 public:
  explicit FakeOpener(const fs::path& root) : bin_(root / "bin"), record_(root / "opener.rec") {
    fs::create_directories(bin_);
    const fs::path script = bin_ / std::string(quarn_platform::kFolderOpener);
    // Absolute tools only: PATH holds nothing but this folder.
    std::ofstream(script)
        << "#!/bin/sh\n"
           "rec='"
        << record_.string()
        << "'\n"
           "f0=$(/usr/bin/readlink /proc/$$/fd/0)\n"
           "f1=$(/usr/bin/readlink /proc/$$/fd/1)\n"
           "f2=$(/usr/bin/readlink /proc/$$/fd/2)\n"
           "held=$(for f in /proc/$$/fd/*; do /usr/bin/readlink \"$f\"; done)\n"
           "{ echo \"$$\"; echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; "
           "done;\n"
           "  printf '%s\\n%s\\n%s\\n%s\\n' \"$f0\" \"$f1\" \"$f2\" \"$held\"; } > "
           "\"$rec.tmp\"\n"
           "echo noise; echo noise >&2\n"
           "/bin/mv \"$rec.tmp\" \"$rec\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  [[nodiscard]] const fs::path& bin() const { return bin_; }
  [[nodiscard]] bool started() const { return fs::exists(record_); }

  // Waits for the record of one start.
  [[nodiscard]] std::optional<OpenerRecord> wait_record() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(record_)) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(record_);
    OpenerRecord r;
    std::string line;
    std::getline(in, line);
    r.pid = static_cast<pid_t>(std::stol(line));
    std::getline(in, line);
    const int n = std::stoi(line);
    for (int i = 0; i < n && std::getline(in, line); ++i) r.args.push_back(line);
    std::getline(in, r.fd0);
    std::getline(in, r.fd1);
    std::getline(in, r.fd2);
    while (std::getline(in, line)) r.held.push_back(line);
    return r;
  }

 private:
  fs::path bin_;
  fs::path record_;
};

// Whether the process is gone from the process table within a few seconds;
// a zombie stays there until its parent reaps it.
inline bool reaped_soon(pid_t pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::exists(proc)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace halvane_test
