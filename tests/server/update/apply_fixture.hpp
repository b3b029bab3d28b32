#pragma once
// What the install tests share: a dummy server process the replacement script
// may end, packages laid out entry by entry, and stand-in programs.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/read_file.hpp"
#include "support/raw_zip.hpp"

namespace halvane_test {

// A `sleep` standing in for the server, reaped as soon as it ends so that
// `kill -0` stops finding it.
class DummyServer {
 public:
  explicit DummyServer(bool ignore_term = false) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (ignore_term) ::signal(SIGTERM, SIG_IGN);
      ::execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    reaper_ = std::thread([this] {
      int status = 0;
      (void)::waitpid(pid_, &status, 0);
      ended_ = true;
    });
  }
  ~DummyServer() {
    ::kill(pid_, SIGKILL);
    reaper_.join();
  }
  DummyServer(const DummyServer&) = delete;
  DummyServer& operator=(const DummyServer&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool ended() const { return ended_; }

 private:
  pid_t pid_ = -1;
  std::atomic<bool> ended_{false};
  std::thread reaper_;
};

inline constexpr std::uint32_t kUnixProgram = 0100755U << 16;
inline constexpr std::uint32_t kUnixFolder = 0040755U << 16;

inline RawZipEntry zip_file(std::string name, std::string data, std::uint32_t external = kUnixFile0644) {
  return RawZipEntry{.name = std::move(name), .data = std::move(data), .external = external};
}
inline RawZipEntry zip_link(std::string name, std::string target) {
  return RawZipEntry{.name = std::move(name), .data = std::move(target), .external = kUnixSymlink};
}

// A program that prints `output` to --version and exits with `status`.
inline std::string version_program(const std::string& output, int status = 0) {
  return "#!/bin/sh\nprintf '%s\\n' '" + output + "'\nexit " + std::to_string(status) + "\n";
}

// A release package holding `Halvane/halvane-bin` below `prefix`.
inline std::string release_zip(const std::string& program, const std::string& prefix = "") {
  return raw_zip({zip_file(prefix + "Halvane/halvane-bin", program, kUnixProgram),
                  zip_file(prefix + "Halvane/.halvane-install", "0.3.0\n"),
                  zip_link(prefix + "Halvane/current", "halvane-bin")});
}

inline bool eventually_true(const auto& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The whole file, or "<none>" when it does not read.
inline std::string read(const std::filesystem::path& p) {
  return quarn_core::fs::read_whole_file(p).value_or("<none>");
}

}  // namespace halvane_test
