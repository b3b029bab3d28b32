/*
 * Starts child processes in process groups of their own and collects their output and exit status.
 * spawn_in_group does the starting, either directly or through the launcher program, and hands
 * back a pid with the parent's pipe ends. run_child builds on it for a short run with a deadline,
 * serving all pipes from one poll loop, while ChildHandle keeps a longer-lived child and kills its
 * group when dropped. Signals go to the group, so helpers that stay in it are reached too. A child
 * dropped before its status was collected is left to one background thread, which keeps
 * destructors from waiting.
 */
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
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <string.h>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/exe_path.hpp"

extern char** environ;

namespace quarn_platform {
namespace {

using Clock = std::chrono::steady_clock;

std::error_code sys_error(int code) { return {code, std::generic_category()}; }

// Sets a launcher that cannot be run apart from a failure of the requested program; the code is
// still the errno value, whose text goes into the message.
class LauncherCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "launcher"; }
  std::string message(int code) const override {
    return fmt::format("程序旁缺少子进程启动器 {}，或它不能运行（{}）；请重新安装本程序", kLauncherName,
                       std::generic_category().message(code));
  }
};

// Resetting to -1 makes a second close do nothing. Without it a later close could hit an unrelated
// descriptor that got the same number.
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
  // The signal raised by the failed write is pending on this thread. It has to be taken before the
  // old mask returns, or it would be delivered at that moment. The zero time-out makes this a
  // check, not a wait.
  if (n < 0 && saved == EPIPE) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The loop above ends with errno EAGAIN. Without this line run_child would take a closed pipe
  // for a full one and keep trying.
  errno = saved;
  return n;
}

// Reads what is there; false at the end of the stream or on an error.
bool read_into(int fd, std::string& kept, std::size_t cap) {
  // Loops until the pipe is empty, so `fd` must be non-blocking; otherwise the last read would
  // hang while the child is alive.
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      // Output past the cap is read and thrown away, since a full pipe would block the child. With
      // a cap of 5000, a first chunk of 4096 is kept whole and the next gives at most 904.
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

// A failure other than EINTR returns 0, which looks like a clean exit; the callers here use it
// only to reap and ignore the result.
int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Descriptors of a spawn, closed on every way out.
struct Fds {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int status[2] = {-1, -1};
  Fds() = default;
  Fds(const Fds&) = delete;
  Fds& operator=(const Fds&) = delete;
  // Covers the early returns of spawn_in_group. Ends that were closed or handed on are -1 by then
  // and are skipped.
  ~Fds() {
    for (int* pair : {in, out, err, status}) {
      close_fd(pair[0]);
      close_fd(pair[1]);
    }
  }
};

std::mutex& launcher_mutex() {
  static std::mutex m;
  return m;
}

std::filesystem::path& launcher_cell() {
  static std::filesystem::path path;
  return path;
}

// One thread for the life of the process reaps killed children, so dropping
// a handle never waits and leaves no zombie.
struct Reaper {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<pid_t> pids;
};

Reaper& reaper() {
  // Created on first use and never freed, because the detached thread goes on using it and must
  // not find it destroyed during exit.
  static Reaper* r = [] {
    auto* made = new Reaper;  // lives as long as its thread, to the process's end
    std::thread([made] {
      for (;;) {
        std::unique_lock lock(made->mutex);
        made->wake.wait(lock, [made] { return !made->pids.empty(); });
        const pid_t pid = made->pids.front();
        made->pids.pop_front();
        // Released before the wait, so reap_later never blocks on a child that is slow to end.
        // Pids are waited for one at a time in queue order, so they should already have been sent
        // SIGKILL.
        lock.unlock();
        (void)wait_blocking(pid);
      }
    }).detach();
    return made;
  }();
  return *r;
}

void reap_later(pid_t pid) {
  Reaper& r = reaper();
  {
    const std::lock_guard lock(r.mutex);
    r.pids.push_back(pid);
  }
  r.wake.notify_one();
}

}  // namespace

// With the launcher, the calling thread matters: the launcher asks for SIGKILL when the thread
// that spawned it ends, so that thread has to outlive the child. The returned descriptors belong
// to the caller; those not asked for are -1.
std::expected<SpawnedChild, std::error_code> spawn_in_group(const std::vector<std::string>& argv,
                                                            const SpawnOptions& options) {
  if (argv.empty()) return std::unexpected(sys_error(EINVAL));
  Fds fds;
  if (!options.output_to_null &&
      (::pipe2(fds.out, O_CLOEXEC) != 0 || ::pipe2(fds.err, O_CLOEXEC) != 0))
    return std::unexpected(sys_error(errno));
  if (options.stdin_pipe && ::pipe2(fds.in, O_CLOEXEC) != 0)
    return std::unexpected(sys_error(errno));
  // The launcher reports a failed exec of the program through this pipe; a
  // successful exec closes it empty.
  if (options.through_launcher && ::pipe2(fds.status, O_CLOEXEC) != 0)
    return std::unexpected(sys_error(errno));

  std::vector<std::string> owned;
  std::string launcher_text;
  if (options.through_launcher) {
    launcher_text = launcher_path().string();
    owned.push_back(launcher_text);
    // The launcher compares this with its own parent pid and gives up with ESRCH when they differ.
    owned.push_back(std::to_string(::getpid()));
    // The launcher searches PATH for a name without a slash.
    owned.push_back(!options.search_path && argv[0].find('/') == std::string::npos
                        ? "./" + argv[0]
                        : argv[0]);
    owned.insert(owned.end(), argv.begin() + 1, argv.end());
  } else {
    owned = argv;
  }
  std::vector<char*> args;
  args.reserve(owned.size() + 1);
  // The pointers lead into `owned`, which must not grow or change from here until the spawn has
  // returned.
  for (std::string& a : owned) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_owned;
  std::vector<char*> env_ptrs;
  // An empty list still yields the closing null and so an empty environment; only an unset option
  // inherits ours.
  if (options.env) {
    env_owned = *options.env;
    for (std::string& e : env_owned) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
  }
  char** envp = options.env ? env_ptrs.data() : environ;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  // The actions run in the child in the order they are added. Pipe ends are close-on-exec, but the
  // copies made by dup2 are not, so only the numbered copies outlive the exec.
  if (options.stdin_pipe)
    ::posix_spawn_file_actions_adddup2(&actions, fds.in[0], 0);
  else if (options.stdin_fd)
    ::posix_spawn_file_actions_adddup2(&actions, *options.stdin_fd, 0);
  else
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.output_to_null) {
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    ::posix_spawn_file_actions_adddup2(&actions, options.stdout_fd.value_or(fds.out[1]), 1);
    ::posix_spawn_file_actions_adddup2(&actions, options.stderr_fd.value_or(fds.err[1]), 2);
  }
  if (options.through_launcher) ::posix_spawn_file_actions_adddup2(&actions, fds.status[1], 3);
  if (!options.cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The server's sockets are opened without close-on-exec.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, options.through_launcher ? 4 : 3);
#endif
  // A blocked or ignored signal stays so across exec. The empty mask and the full default set keep
  // this process's settings from making the child deaf to SIGTERM.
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
  // The launcher is named by path, so it needs no search; for the program behind it the launcher
  // does the searching.
  const int failed =
      options.search_path && !options.through_launcher
          ? ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp)
          : ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  // The parent has to let go of the child's ends: while it held a write end, reads of the output
  // and of the status pipe would never see the end of the stream.
  close_fd(fds.in[0]);
  close_fd(fds.out[1]);
  close_fd(fds.err[1]);
  close_fd(fds.status[1]);
  if (failed != 0) {
    // posix_spawn ran the launcher, so a missing file or a refusal is its own.
    if (options.through_launcher && ::access(launcher_text.c_str(), X_OK) != 0)
      return std::unexpected(std::error_code(failed, launcher_category()));
    return std::unexpected(sys_error(failed));
  }
  // Blocks until the program's exec closes the pipe or an errno arrives. No bytes means that it
  // started; a full int is the error, and a partial or zero one becomes ECHILD.
  if (options.through_launcher) {
    int code = 0;
    std::size_t got = 0;
    while (got < sizeof code) {
      const ssize_t n = ::read(fds.status[0], reinterpret_cast<char*>(&code) + got, sizeof code - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got > 0) {
      (void)wait_blocking(pid);
      return std::unexpected(sys_error(got == sizeof code && code != 0 ? code : ECHILD));
    }
  }
  SpawnedChild child{.pid = pid, .in = fds.in[1], .out = fds.out[0], .err = fds.err[0]};
  // Ownership has moved to `child`; without the reset the destructor of `fds` would close the
  // descriptors just handed out.
  fds.in[1] = fds.out[0] = fds.err[0] = -1;
  // The output pipe is made even when the caller supplies a descriptor, so its unused read end is
  // closed here and `out` becomes -1.
  if (options.stdout_fd) close_fd(child.out);
  if (options.stderr_fd) close_fd(child.err);
  return child;
}

// Error codes compare categories by address, so there has to be exactly one object.
const std::error_category& launcher_category() {
  static const LauncherCategory category;
  return category;
}

std::filesystem::path launcher_path() {
  const std::lock_guard lock(launcher_mutex());
  // A path that was set wins. Otherwise the launcher is expected beside the running executable, or
  // under its bare name when that location is unknown. Setting an empty path brings the default
  // back.
  if (!launcher_cell().empty()) return launcher_cell();
  const auto exe = exe_path();
  if (!exe) return kLauncherName;
  return exe->parent_path() / kLauncherName;
}

void set_launcher_path(std::filesystem::path path) {
  const std::lock_guard lock(launcher_mutex());
  launcher_cell() = std::move(path);
}

long write_no_sigpipe(int fd, const char* data, std::size_t size) {
  return write_without_sigpipe(fd, data, size);
}

// Takes the raw status of waitpid, not an exit code: an exit with 3 gives "exit status: 3", a kill
// gives "signal: 9 (SIGKILL)".
std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text = "signal: " + std::to_string(sig);
    if (abbrev != nullptr) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(wait_status);
}

ChildHandle::ChildHandle(ChildHandle&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

ChildHandle& ChildHandle::operator=(ChildHandle&& other) noexcept {
  // Without this test a self-move would kill the child it is meant to keep.
  if (this != &other) {
    drop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildHandle::~ChildHandle() { drop(); }

void ChildHandle::drop() {
  if (pid_ <= 0) return;
  // Helpers of an exited child may still run in its group.
  kill_group(pid_);
  // A collected child leaves no zombie, so only one without a status goes to the reaper. The kill
  // above comes first, which keeps the reaper's wait short.
  if (!status_) reap_later(pid_);
  pid_ = -1;
}

void ChildHandle::kill() const {
  if (pid_ > 0 && !status_) kill_group(pid_);
}

// Asks the whole group to end and does not wait. With the launcher as group leader, the signal is
// passed on through the keeper to the program's group.
void ChildHandle::terminate() const {
  if (pid_ > 0 && !status_) (void)::kill(-pid_, SIGTERM);
}

std::expected<std::optional<int>, std::error_code> ChildHandle::try_wait() {
  // waitpid gives a status only once, so the first one is kept and returned from then on. An empty
  // optional means still running, or a handle without a child.
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(sys_error(errno));
  if (got == pid_) status_ = status;
  return status_;
}

std::expected<std::optional<int>, std::error_code> ChildHandle::wait_for(
    std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto now_status = try_wait();
    // Tested after the check, so a limit of 0 still looks once. Running out of time returns an
    // empty optional and leaves the child running.
    if (!now_status || *now_status || Clock::now() >= deadline) return now_status;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void kill_group(pid_t pid) {
  // Zero or less must not pass: 0 would signal our own group, and the -1 of an empty handle would
  // turn into pid 1.
  if (pid > 0) (void)::kill(-pid, SIGKILL);
}

// Runs a child to its end or to the deadline, which also counts the time taken to start it.
// Waiting, reading and writing share one loop, because finishing one pipe before the next could
// leave both sides blocked on full pipes.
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
  // Nothing to write, so the child gets its end of input at once.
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
      // A child that had already exited keeps its status and does not count as timed out; only the
      // wait for leftover output is cut short. A killed one gets neither exit code nor signal in
      // the result.
      if (!exited) {
        kill_group(child.pid);
        (void)wait_blocking(child.pid);
        run.end = ChildRun::End::timed_out;
      }
      break;
    }
    if (exited && child.out < 0 && child.err < 0) break;

    // Closed pipes are left out. With none left, poll is merely a pause until the next look at the
    // child.
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    if (child.out >= 0) fds[n++] = {child.out, POLLIN, 0};
    if (child.err >= 0) fds[n++] = {child.err, POLLIN, 0};
    if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
    // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the deadline.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // No event tells that the child itself has ended: look again soon.
    if (!exited) wait = std::min(wait, std::chrono::milliseconds(20));
    const int ready = ::poll(fds.data(), n, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      // A hang-up or error is reported even though it was not asked for; the read or write below
      // then fails or ends, and the descriptor is closed.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == child.out) {
        if (!read_into(child.out, run.out, options.capture)) close_fd(child.out);
      } else if (fds[i].fd == child.err) {
        if (!read_into(child.err, run.err, options.capture)) close_fd(child.err);
      } else if (fds[i].fd == in[1]) {
        const ssize_t w =
            write_without_sigpipe(in[1], input.data() + written, input.size() - written);
        // A pipe may take only part: if 65536 of 100000 bytes go in, the next round continues with
        // the other 34464. Closing after the last byte gives the child its end of input.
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
