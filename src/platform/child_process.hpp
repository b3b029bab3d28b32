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
#include <filesystem>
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
  // Give the child a fresh pipe as its standard input instead, its write end
  // handed back in SpawnedChild::in.
  bool stdin_pipe = false;
  // The child's standard output and error instead of the pipes (SpawnedChild
  // then holds -1 for them).
  std::optional<int> stdout_fd{};
  std::optional<int> stderr_fd{};
  // The child's working folder; empty: this program's.
  std::filesystem::path cwd{};
  // The child's whole environment as "NAME=value" entries; none: this
  // program's.
  std::optional<std::vector<std::string>> env{};
  // Start the program through the child launcher, which asks the kernel to
  // kill the child when the spawning thread ends (a server killed outright
  // leaves nothing running). For programs that run as long as the server may.
  bool through_launcher = false;
  // Standard output and error to the null device instead of pipes (out and
  // err of SpawnedChild stay -1): for a child nobody reads, which must never
  // block on a full pipe nor die of a closed one.
  bool output_to_null = false;
};

// A started child: its process id, which is also its group's, the write end
// of its standard input (when asked for) and the read ends of its standard
// output and error, all close-on-exec and the caller's to close.
struct SpawnedChild {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `argv[0]` with `argv` (not empty), with a default signal mask and
// dispositions. A program that cannot be started (through the launcher too)
// is the error, with nothing left behind.
[[nodiscard]] std::expected<SpawnedChild, std::error_code> spawn_in_group(
    const std::vector<std::string>& argv, const SpawnOptions& options = {});

// SIGKILL to every process left in the group led by `pid`; harmless once
// the group is gone.
void kill_group(pid_t pid);

// The launcher program: beside the running program unless set otherwise
// (tests, whose programs live in another folder than the launcher).
inline constexpr const char* kLauncherName = "halvane-child-launcher";
// The error of a start through the launcher when the launcher itself cannot
// be run; its message names the launcher, so nobody looks for a fault in the
// program that was to be started.
[[nodiscard]] const std::error_category& launcher_category();
[[nodiscard]] std::filesystem::path launcher_path();
void set_launcher_path(std::filesystem::path path);

// Writes what the pipe takes without SIGPIPE when the reader has gone (the
// signal is held back for this thread only); -1 with errno as write(2).
[[nodiscard]] long write_no_sigpipe(int fd, const char* data, std::size_t size);

// How a wait status reads for people: "exit status: 3", "signal: 9 (SIGKILL)".
[[nodiscard]] std::string exit_status_text(int wait_status);

// A started child that is killed when dropped: SIGKILL to its whole group,
// then reaped in the background, so neither the plugin's own helpers nor a
// zombie outlive the handle. Waits are blocking calls.
class ChildHandle {
 public:
  ChildHandle() = default;
  explicit ChildHandle(pid_t pid) : pid_(pid) {}
  ChildHandle(ChildHandle&& other) noexcept;
  ChildHandle& operator=(ChildHandle&& other) noexcept;
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;
  ~ChildHandle();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The wait status once the child has exited, without waiting; none while
  // it runs. An error when the system cannot tell.
  [[nodiscard]] std::expected<std::optional<int>, std::error_code> try_wait();
  // The same, waiting at most `limit` for the exit.
  [[nodiscard]] std::expected<std::optional<int>, std::error_code> wait_for(
      std::chrono::milliseconds limit);
  // SIGKILL to the group, without waiting.
  void kill() const;
  // SIGTERM to the group, without waiting; nothing once the child is reaped.
  void terminate() const;

 private:
  void drop();
  pid_t pid_ = -1;
  std::optional<int> status_{};
};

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
