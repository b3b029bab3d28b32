// halvane-child-launcher <parent pid> <program> [args…]
//
// Started by the server through posix_spawn, which runs no code of ours in
// the child: this program does what must happen around a long-running child
// so that every process the child starts ends with it. Three processes:
//
//  1. The launcher, the pid the server holds and the leader of the group it
//     signals. It asks the kernel for SIGKILL when the spawning server thread
//     ends, makes sure that parent is still there (it may have died before the
//     request was made), starts the keeper and waits for it. A termination
//     signal it gets (SIGTERM, SIGINT, SIGHUP, SIGQUIT; to its pid or its
//     group alike) goes on to the keeper; it leaves with the keeper, passing
//     on its exit status or signal.
//  2. The keeper, in a process group of its own so that nothing sent to the
//     launcher's group reaches it, and a subreaper: every descendant orphaned
//     below it (a helper that forked and called setsid, say) becomes its
//     child. It starts the program and sends each termination signal from the
//     launcher on to the program's group. When the program ends, or the
//     launcher dies (SIGKILL to its group, or the server gone: its
//     parent-death signal SIGUSR1), it sends SIGKILL to each of its children,
//     again for each orphan that this hands it, until none is left, then
//     exits as the program did.
//  3. The program, in a group of its own (each signal reaches it once), with
//     default signals and the parent-death signal SIGKILL towards the keeper.
//
// A failed fork or exec is reported to the server as its errno on
// descriptor 3, which a successful exec of the program closes: the launcher
// and the keeper drop their copies first.

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {

constexpr int kStatusFd = 3;

[[noreturn]] void fail(int code) {
  const char* data = reinterpret_cast<const char*>(&code);
  std::size_t left = sizeof code;
  while (left > 0) {
    const ssize_t n = ::write(kStatusFd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(127);
}

// The launcher and the keeper hold no end of the program's pipes: the server
// sees end of output when the program and its helpers are gone, and the
// status pipe closes with the program's exec.
void drop_inherited_descriptors() {
  ::close(kStatusFd);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = 0; fd <= 2; ++fd) (void)::dup2(null, fd);
  if (null > 2) ::close(null);
}

// Ends this process the way `status` says a child ended: the same exit code,
// or the same signal (without a core dump of our own).
[[noreturn]] void end_like(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const rlimit no_core{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &no_core);
    (void)std::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    (void)::raise(sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

pid_t wait_for(pid_t pid, int& status) {
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, 0);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// This process's children now: the processes whose parent field in
// /proc/<pid>/stat is this process.
std::vector<pid_t> children_of_self() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) continue;
    buffer[n] = '\0';
    // "pid (name) state ppid …": the name may hold anything, so from its last ")".
    const char* close_paren = std::strrchr(buffer, ')');
    if (close_paren == nullptr) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(close_paren + 1, " %c %ld", &state, &parent) == 2 && parent == self)
      out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

// SIGKILL to every child; each one reaped may hand its own orphans to this
// subreaper, who are killed in the next round, until no child is left.
void end_all_descendants() {
  for (;;) {
    for (const pid_t child : children_of_self()) (void)::kill(child, SIGKILL);
    int status = 0;
    if (wait_for(-1, status) < 0 && errno == ECHILD) return;
  }
}

constexpr int kTermination[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// The keeper's parent-death signal: the launcher is gone.
constexpr int kLauncherGone = SIGUSR1;

[[noreturn]] void run_program(pid_t keeper, char** argv) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != keeper) ::_exit(127);
  (void)::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execvp(argv[0], argv);
  fail(errno);
}

[[noreturn]] void run_keeper(pid_t launcher, char** argv) {
  (void)::setpgid(0, 0);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(errno);
  // Every signal of the watch arrives through sigwaitinfo.
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  sigaddset(&watched, kLauncherGone);
  for (const int sig : kTermination) sigaddset(&watched, sig);
  (void)::sigprocmask(SIG_BLOCK, &watched, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, kLauncherGone) != 0) fail(errno);
  if (::getppid() != launcher) ::_exit(127);

  const pid_t keeper = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) fail(errno);
  if (program == 0) run_program(keeper, argv);
  // Both sides set the group, whichever runs first.
  (void)::setpgid(program, program);
  drop_inherited_descriptors();

  std::optional<int> program_status;
  while (!program_status) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&watched, &info);
    if (sig < 0) continue;
    if (sig == kLauncherGone) {
      program_status = W_EXITCODE(0, SIGKILL);
      break;
    }
    if (sig != SIGCHLD) {
      (void)::kill(-program, sig);
      continue;
    }
    // Orphans handed over by now are reaped as they end.
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(-1, &status, WNOHANG);
      if (got <= 0) break;
      if (got == program) program_status = status;
    }
  }
  end_all_descendants();
  end_like(*program_status);
}

// The keeper's pid for the handler, set before the handler is.
volatile std::sig_atomic_t g_keeper = 0;

void pass_on(int sig) {
  const int saved = errno;
  if (g_keeper > 0) (void)::kill(static_cast<pid_t>(g_keeper), sig);
  errno = saved;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail(EINVAL);
  (void)::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC);
#if defined(__linux__)
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
#endif
  const long parent = std::strtol(argv[1], nullptr, 10);
  if (parent <= 0 || ::getppid() != static_cast<pid_t>(parent)) fail(ESRCH);

  // Held back until the keeper is there to take them; the keeper starts with
  // them held back too.
  sigset_t termination;
  sigemptyset(&termination);
  for (const int sig : kTermination) sigaddset(&termination, sig);
  (void)::sigprocmask(SIG_BLOCK, &termination, nullptr);
  const pid_t launcher = ::getpid();
  const pid_t keeper = ::fork();
  if (keeper < 0) fail(errno);
  if (keeper == 0) run_keeper(launcher, argv + 2);

  g_keeper = keeper;
  struct sigaction action {};
  action.sa_handler = pass_on;
  sigemptyset(&action.sa_mask);
  for (const int sig : kTermination) (void)::sigaction(sig, &action, nullptr);
  drop_inherited_descriptors();
  (void)::sigprocmask(SIG_UNBLOCK, &termination, nullptr);
  int status = 0;
  if (wait_for(keeper, status) < 0) ::_exit(127);
  end_like(status);
}
