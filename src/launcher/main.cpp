// halvane-child-launcher <parent pid> <program> [args…]
//
// Started by the server through posix_spawn, which runs no code of ours in
// the child: this program does what must happen between the spawn and the
// exec of a long-running child. It asks the kernel for SIGKILL when the
// spawning thread ends, so a server killed outright leaves no plugin running,
// makes sure that parent is still there (it may have died before the request
// was made), then becomes the program. A failed exec is reported to the
// server as its errno on descriptor 3, which a successful exec closes.

#include <sys/prctl.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail(EINVAL);
  (void)::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC);
#if defined(__linux__)
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
#endif
  const long parent = std::strtol(argv[1], nullptr, 10);
  if (parent <= 0 || ::getppid() != static_cast<pid_t>(parent)) fail(ESRCH);
  ::execvp(argv[2], argv + 2);
  fail(errno);
}
