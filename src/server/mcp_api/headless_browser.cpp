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
#include "platform/child_process.hpp"

#include <sys/types.h>
#include <sys/wait.h>

namespace halvane::mcp_api {

namespace {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
namespace fs = std::filesystem;
using quarn_core::Async;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Starts the browser through the platform's spawn (posix_spawn) rather than
// a fork launcher: a forked copy of this multi-threaded program runs
// allocations and event-loop fork handling before its exec, which can
// deadlock on a lock another thread held at the fork (the sanitizer's
// allocator is not fork-safe), and leaves through exit() when the exec fails,
// running this program's static destructors. The spawned child takes its own
// process group and its standard streams before the exec and closes every
// other descriptor; a failed exec comes back as the call's error.
bp::error_code spawn_browser(const fs::path& program, const std::vector<std::string>& args,
                             quarn_platform::SpawnedChild& spawned) {
  quarn_core::assert_not_on_loop("child-process spawn");
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program.string());
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = quarn_platform::spawn_in_group(argv, {.search_path = false});
  if (!started) return {started.error().value(), bp::system_category()};
  spawned = *started;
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

  void kill() const { quarn_platform::kill_group(group_); }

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
  quarn_platform::SpawnedChild spawned;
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
