#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

extern char** environ;

namespace quarn_platform {
namespace {

using Clock = std::chrono::steady_clock;

std::error_code sys_error(int code) { return {code, std::generic_category()}; }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_nonblocking(int fd) { (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes without SIGPIPE when the child has closed its input: the signal is
// held back for this thread and a pending one taken away again.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only;
  sigset_t old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// Reads what is there; false at the end of the stream or on an error.
bool read_into(int fd, std::string& kept, std::size_t cap) {
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      if (kept.size() < cap)
        kept.append(chunk.data(), std::min(static_cast<std::size_t>(n), cap - kept.size()));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

void fill_status(ChildRun& run, int status) {
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
}

int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::expected<SpawnedChild, std::error_code> spawn_in_group(const std::vector<std::string>& argv,
                                                            const SpawnOptions& options) {
  if (argv.empty()) return std::unexpected(sys_error(EINVAL));
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(sys_error(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(sys_error(e));
  }
  std::vector<std::string> owned(argv);
  std::vector<char*> args;
  args.reserve(owned.size() + 1);
  for (std::string& a : owned) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  if (options.stdin_fd)
    ::posix_spawn_file_actions_adddup2(&actions, *options.stdin_fd, 0);
  else
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The server's sockets are opened without close-on-exec.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setflags(
      &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  pid_t pid = -1;
  const int failed =
      options.search_path
          ? ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ)
          : ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (failed != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(sys_error(failed));
  }
  return SpawnedChild{.pid = pid, .out = out[0], .err = err[0]};
}

void kill_group(pid_t pid) {
  if (pid > 0) (void)::kill(-pid, SIGKILL);
}

std::expected<ChildRun, std::error_code> run_child(const std::vector<std::string>& argv,
                                                   const ChildOptions& options) {
  const auto deadline = Clock::now() + options.timeout;
  int in[2] = {-1, -1};
  if (options.stdin_text && ::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(sys_error(errno));
  SpawnOptions spawn;
  if (options.stdin_text) spawn.stdin_fd = in[0];
  auto started = spawn_in_group(argv, spawn);
  close_fd(in[0]);
  if (!started) {
    close_fd(in[1]);
    return std::unexpected(started.error());
  }
  SpawnedChild child = *started;
  if (in[1] >= 0) set_nonblocking(in[1]);
  set_nonblocking(child.out);
  set_nonblocking(child.err);

  ChildRun run;
  std::size_t written = 0;
  const std::string empty;
  const std::string& input = options.stdin_text ? *options.stdin_text : empty;
  if (in[1] >= 0 && input.empty()) close_fd(in[1]);
  bool exited = false;

  for (;;) {
    if (!exited) {
      int status = 0;
      pid_t got = ::waitpid(child.pid, &status, WNOHANG);
      if (got == child.pid) {
        exited = true;
        fill_status(run, status);
        close_fd(in[1]);
        // What it started is meant to outlive it; its output is not awaited.
        if (!options.end_group_on_exit) break;
        // Helpers that still hold the output would keep the run open.
        kill_group(child.pid);
      }
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      if (!exited) {
        kill_group(child.pid);
        (void)wait_blocking(child.pid);
        run.end = ChildRun::End::timed_out;
      }
      break;
    }
    if (exited && child.out < 0 && child.err < 0) break;

    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    if (child.out >= 0) fds[n++] = {child.out, POLLIN, 0};
    if (child.err >= 0) fds[n++] = {child.err, POLLIN, 0};
    if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // No event tells that the child itself has ended: look again soon.
    if (!exited) wait = std::min(wait, std::chrono::milliseconds(20));
    const int ready = ::poll(fds.data(), n, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == child.out) {
        if (!read_into(child.out, run.out, options.capture)) close_fd(child.out);
      } else if (fds[i].fd == child.err) {
        if (!read_into(child.err, run.err, options.capture)) close_fd(child.err);
      } else if (fds[i].fd == in[1]) {
        const ssize_t w =
            write_without_sigpipe(in[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
          close_fd(in[1]);
      }
    }
  }
  close_fd(in[1]);
  close_fd(child.out);
  close_fd(child.err);
  return run;
}

}  // namespace quarn_platform
