/*
 * Runs a child program with its three standard streams on pipes and gathers its output and exit
 * state. ExecImage prepares the arguments and environment before the fork, and the child only
 * wires up its streams and calls exec(). The parent then feeds input and drains both outputs in
 * one poll loop, so neither side can block the other on a full pipe, until both outputs close or
 * the deadline passes.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace halvane_test {

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec removes the child's spare pipe ends at execve; the copies dup2 puts on the
    // standard streams do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read = fds[0];
    write = fds[1];
  }
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Everything that allocates is done here, because a child forked from a threaded process may only
// make async-signal-safe calls before it execs.
ExecImage::ExecImage(const ProcessSpec& spec)
    : program_(spec.program.string()),
      cwd_(spec.cwd.string()),
      descriptor_limit_(spec.descriptor_limit) {
  argv_store_.push_back(spec.argv0.value_or(program_));
  argv_store_.insert(argv_store_.end(), spec.args.begin(), spec.args.end());
  for (const auto& [k, v] : spec.env) env_store_.push_back(k + "=" + v);
  // The pointers are taken once the strings no longer move.
  for (auto& a : argv_store_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : env_store_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

// Does not return. Status 126 means the folder or descriptor limit could not be set, 127 that the
// program could not be started. _exit skips the exit handlers and buffered output inherited from
// the parent.
void ExecImage::exec() const noexcept {
  if (!cwd_.empty() && ::chdir(cwd_.c_str()) != 0) ::_exit(126);
  if (descriptor_limit_) {
    const rlimit limit{static_cast<rlim_t>(descriptor_limit_->soft),
                       static_cast<rlim_t>(descriptor_limit_->hard)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
  }
  ::execve(program_.c_str(), argv_.data(), envp_.data());
  ::_exit(127);
}

ProcessResult run_process(const ProcessSpec& spec) {
  const ExecImage image(spec);
  Pipe in, out, err;
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in.read, STDIN_FILENO);
    ::dup2(out.write, STDOUT_FILENO);
    ::dup2(err.write, STDERR_FILENO);
    image.exec();
  }
  // While the parent held these write ends, its reads would never see end of file.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  ::fcntl(in.write, F_SETFL, O_NONBLOCK);

  ProcessResult result;
  std::string_view to_send = spec.stdin_text;
  // With nothing to send, the child sees end of input at once.
  if (to_send.empty()) close_fd(in.write);
  const auto deadline = std::chrono::steady_clock::now() + spec.timeout;
  char buf[65536];
  while (out.read >= 0 || err.read >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // poll skips negative descriptors, so a closed stream needs no special case.
    pollfd fds[3] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {in.write, POLLOUT, 0}};
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up may come with bytes still in the pipe, so reading goes on until read returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(i == 0 ? out.read : err.read);
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(in.write, to_send.data(), to_send.size());
      if (n > 0) to_send.remove_prefix(static_cast<std::size_t>(n));
      // A full pipe or a signal only delays the rest. Other errors end the input, as does sending
      // the last byte.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || to_send.empty()) close_fd(in.write);
    }
  }
  close_fd(in.write);
  close_fd(out.read);
  close_fd(err.read);

  int status = 0;
  // The child is reaped after a timeout too; if the kill ended it, term_signal is SIGKILL.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

std::map<std::string, std::string> minimal_env() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(entry.substr(0, eq));
    // The suffixes let sanitizer settings such as ASAN_OPTIONS through, so an instrumented child
    // runs under the same options as the test.
    if (name == "PATH" || name.ends_with("SAN_OPTIONS") || name.ends_with("SAN_SYMBOLIZER_PATH"))
      env[name] = std::string(entry.substr(eq + 1));
  }
  return env;
}

#ifndef HALVANE_BIN_PATH
#define HALVANE_BIN_PATH "halvane-bin"
#endif

std::filesystem::path halvane_bin() { return HALVANE_BIN_PATH; }

}  // namespace halvane_test
