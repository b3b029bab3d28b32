#pragma once
// A child process that keeps running while the test talks to it: its output
// is collected in the background, the test can wait for a text to appear,
// send signals, and finally wait for the exit.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <sys/types.h>

#include "support/child_process.hpp"

namespace halvane_test {

class RunningProcess {
 public:
  // Starts `spec` (its stdin_text and timeout are not used).
  explicit RunningProcess(const ProcessSpec& spec);
  // Kills the process when it still runs.
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  // Waits until standard error holds `text`; false at the time-out or once the
  // process closed its standard error without it.
  bool wait_for_err(std::string_view text, std::chrono::milliseconds timeout);
  void send_signal(int sig) const;
  // Waits for the exit; kills the process at the time-out (timed_out is set).
  ProcessResult wait(std::chrono::milliseconds timeout);

  [[nodiscard]] std::string err() const;
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  void collect();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool closed_ = false;
  bool reaped_ = false;
  std::thread reader_;
};

}  // namespace halvane_test
