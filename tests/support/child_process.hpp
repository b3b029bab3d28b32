#pragma once
// Starts a program as a child process with a given argv[0], environment and
// working directory, feeds its standard input and captures its output and
// exit status, killing it when it overruns its time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvane_test {

struct ProcessSpec {
  std::filesystem::path program;
  std::optional<std::string> argv0{};  // default: the program path
  std::vector<std::string> args{};
  // The complete environment of the child; nothing else is inherited.
  std::map<std::string, std::string> env{};
  std::filesystem::path cwd{};  // empty: the test's working directory
  std::string stdin_text{};
  std::chrono::milliseconds timeout{30'000};
  // RLIMIT_NOFILE of the child, set before it executes the program.
  struct DescriptorLimit {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
  };
  std::optional<DescriptorLimit> descriptor_limit{};
};

struct ProcessResult {
  int exit_code = -1;   // the status passed to exit, or -1 when killed by a signal
  int term_signal = 0;  // the signal that ended it, or 0
  bool timed_out = false;
  std::string out;
  std::string err;
};

ProcessResult run_process(const ProcessSpec& spec);

// A spec's program, argv and environment, built before fork: after it the
// child may make only async-signal-safe calls.
class ExecImage {
 public:
  explicit ExecImage(const ProcessSpec& spec);
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;

  // In the child: enters the working folder and executes the program; exits
  // with 126 or 127 when that fails.
  [[noreturn]] void exec() const noexcept;

 private:
  std::vector<std::string> argv_store_;
  std::vector<std::string> env_store_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
  std::string program_;
  std::string cwd_;
  std::optional<ProcessSpec::DescriptorLimit> descriptor_limit_;
};

// PATH and the sanitizer settings of the test's own environment: a base for
// a child's environment that holds nothing of the user's.
std::map<std::string, std::string> minimal_env();

// The built halvane-bin.
std::filesystem::path halvane_bin();

}  // namespace halvane_test
