#pragma once
// Child processes that run under a time limit: each starts in a process group
// of its own, so that the helpers it starts can be ended with it, with every
// descriptor but its standard streams closed. Blocking (spawns, waits):
// asynchronous callers run these on their blocking pool, or read the pipes of
// spawn_in_group on their own event loop.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quarn_platform {

struct SpawnOptions {
  // Look the program up through PATH when its name holds no slash; otherwise
  // the name is taken as a path.
  bool search_path = true;
  // The child's standard input; the null device when none.
  std::optional<int> stdin_fd{};
};

// A started child: its process id, which is also its group's, and the read
// ends of its standard output and error, both close-on-exec and the
// caller's to close.
struct SpawnedChild {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts `argv[0]` with `argv` (not empty) and this program's environment and
// working folder, with a default signal mask and dispositions. A program that
// cannot be started is the error, with nothing left behind.
[[nodiscard]] std::expected<SpawnedChild, std::error_code> spawn_in_group(
    const std::vector<std::string>& argv, const SpawnOptions& options = {});

// SIGKILL to every process left in the group led by `pid`; harmless once
// the group is gone.
void kill_group(pid_t pid);

// Output beyond the cap is read and dropped, so a chatty child never blocks
// on a full pipe nor fills the memory.
inline constexpr std::size_t kChildOutputKept = 64 * 1024;

struct ChildOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Written to the child's standard input, which is then closed; the null
  // device when none.
  std::optional<std::string> stdin_text{};
  // How much of each output is kept.
  std::size_t capture = kChildOutputKept;
  // Whether what is left of the group is killed once the child has exited
  // cleanly. Openers hand off to the programs they start, which live on in
  // the group: those callers keep it running and stop reading at the exit.
  bool end_group_on_exit = true;
};

struct ChildRun {
  enum class End {
    exited,     // the child ended by itself (or by a signal of its own)
    timed_out,  // its group was killed at the limit
  };
  End end = End::exited;
  // The status passed to exit; none when a signal ended it.
  std::optional<int> exit_code{};
  // The signal that ended it, if one did.
  std::optional<int> signal{};
  std::string out{};
  std::string err{};
};

// One run to its end or its limit. Once the child itself has exited, what is
// left of its group is killed (unless end_group_on_exit is false), so helpers
// that still hold its output end too.
// The error is the system's reason the child could not be started.
[[nodiscard]] std::expected<ChildRun, std::error_code> run_child(
    const std::vector<std::string>& argv, const ChildOptions& options = {});

}  // namespace quarn_platform
