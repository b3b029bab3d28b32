// Boost.Process speaks std::filesystem here; this is its only user. Its
// configuration for that mode forgets two headers in this release.
#define BOOST_PROCESS_USE_STD_FS 1
#include <boost/optional.hpp>
#include <type_traits>

#include "server/mcp_api/headless_browser.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "core/async/loop_thread.hpp"
#include "core/async/run_blocking.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvane::mcp_api {

namespace {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
namespace fs = std::filesystem;
using quarn_core::Async;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Starts the browser with posix_spawn rather than a fork launcher: a forked
// copy of this multi-threaded program runs allocations and event-loop fork
// handling before its exec, which can deadlock on a lock another thread held
// at the fork (the sanitizer's allocator is not fork-safe), and leaves through
// exit() when the exec fails, running this program's static destructors. The spawned child takes its own process group
// and its standard streams before the exec and closes every other descriptor;
// a failed exec comes back as the call's error.
struct Spawned {
  pid_t pid = -1;
  int out = -1;  // read ends of its standard output and error
  int err = -1;
};

bp::error_code spawn_browser(const fs::path& program, const std::vector<std::string>& args,
                             Spawned& spawned) {
  quarn_core::assert_not_on_loop("child-process spawn");
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {errno, bp::system_category()};
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return {e, bp::system_category()};
  }
  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> owned(args);
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  pid_t pid = -1;
  const int failed =
      ::posix_spawn(&pid, program_text.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (failed != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return {failed, bp::system_category()};
  }
  spawned = {pid, out[0], err[0]};
  return {};
}

// Kills what is left of the group when the run ends in any way, an abandoned
// call included: the frame's destruction runs this before the process handle
// reaps the browser itself.
class GroupKill {
 public:
  explicit GroupKill(pid_t group) : group_(group) {}
  GroupKill(const GroupKill&) = delete;
  GroupKill& operator=(const GroupKill&) = delete;
  ~GroupKill() { kill(); }

  void kill() const {
    if (group_ > 0) (void)::kill(-group_, SIGKILL);
  }

 private:
  pid_t group_;
};

Async<std::string> read_capped(asio::readable_pipe& pipe) {
  std::string kept;
  std::array<char, 4096> chunk{};
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), kTuple);
    if (kept.size() < kBrowserOutputKept)
      kept.append(chunk.data(), std::min(n, kBrowserOutputKept - kept.size()));
    if (ec) co_return kept;
  }
}

// The browser's wait status once it has exited, none when it was lost (the
// child reaped elsewhere); its helpers are killed then, so that the output
// pipes they may hold close too.
Async<std::optional<int>> wait_exit(bp::process& proc, const GroupKill& group) {
  auto [ec, code] = co_await proc.async_wait(kTuple);
  // The call is abandoned: unwind, and the guards kill and reap.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  group.kill();
  if (ec) co_return std::nullopt;
  co_return proc.native_exit_code();
}

}  // namespace

Async<BrowserRun> run_browser(fs::path program, std::vector<std::string> args,
                              std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  Spawned spawned;
  const bp::error_code started = co_await quarn_core::run_blocking(
      [&program, &args, &spawned] { return spawn_browser(program, args, spawned); });
  if (started)
    co_return BrowserRun{
        .end = BrowserRun::End::not_started, .exit_code = std::nullopt, .err = started.message()};
  asio::readable_pipe out(executor, spawned.out);
  asio::readable_pipe err(executor, spawned.err);
  bp::process proc(executor, spawned.pid);
  const GroupKill group(spawned.pid);

  asio::steady_timer deadline(executor, limit);
  auto ended = co_await ((wait_exit(proc, group) && read_capped(err) && read_capped(out)) ||
                         deadline.async_wait(asio::use_awaitable));
  if (ended.index() == 1) {
    group.kill();
    // Reaps the killed browser at once; the wait blocks until it is gone.
    co_await quarn_core::run_blocking([&proc] {
      bp::error_code ignored;
      proc.wait(ignored);
    });
    co_return BrowserRun{.end = BrowserRun::End::timed_out, .exit_code = std::nullopt, .err = {}};
  }
  auto& [status, err_text, out_text] = std::get<0>(ended);
  BrowserRun run{
      .end = BrowserRun::End::exited, .exit_code = std::nullopt, .err = std::move(err_text)};
  if (status && WIFEXITED(*status)) run.exit_code = WEXITSTATUS(*status);
  co_return run;
}

}  // namespace halvane::mcp_api
