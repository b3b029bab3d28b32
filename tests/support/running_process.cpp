/*
 * Forks a child with both output streams on pipes and gathers them in a reader thread until both
 * reach end of file. The mutex guards the two texts and the closed flag, and each change wakes
 * whoever waits for a text. Waiting for the exit reaps the child first and joins the reader
 * second, so the result holds the output to its end.
 */
#include "support/running_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace halvane_test {

RunningProcess::RunningProcess(const ProcessSpec& spec) {
  const ExecImage image(spec);
  int out[2], err[2];
  // The originals vanish at exec, while the copies made by dup2 do not inherit the flag and stay
  // open as the child's standard streams.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    image.exec();
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends had to be closed first: while one is open, its pipe never reports end
  // of file and the reader cannot finish.
  out_fd_ = out[0];
  err_fd_ = err[0];
  reader_ = std::thread([this] { collect(); });
}

RunningProcess::~RunningProcess() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void RunningProcess::collect() {
  char buf[65536];
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    // poll ignores a negative descriptor, so a finished stream no longer wakes the loop.
    pollfd fds[2] = {{out_open ? out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd_ : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      const std::lock_guard lock(mutex_);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      } else {
        (i == 0 ? out_open : err_open) = false;
      }
      changed_.notify_all();
    }
  }
  const std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool RunningProcess::wait_for_err(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // closed_ ends the wait early, but is set only after the reader has left its loop. The text is
  // looked up again because that wake-up alone is no match.
  return changed_.wait_for(lock, timeout, [&] {
    return err_.find(text) != std::string::npos || closed_;
  }) && err_.find(text) != std::string::npos;
}

void RunningProcess::send_signal(int sig) const { ::kill(pid_, sig); }

ProcessResult RunningProcess::wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  if (reader_.joinable()) reader_.join();
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  const std::lock_guard lock(mutex_);
  result.out = out_;
  result.err = err_;
  return result;
}

std::string RunningProcess::err() const {
  const std::lock_guard lock(mutex_);
  return err_;
}

}  // namespace halvane_test
