#pragma once
// One run of a headless browser as a child process: standard input on the
// null device, both outputs captured, and the browser in a process group of
// its own, so that the helpers it starts end with it. The whole group is
// killed when the run overruns its limit, when the awaiting call is
// abandoned, and once the browser itself has exited.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/async/async.hpp"

namespace halvane::mcp_api {

struct BrowserRun {
  enum class End {
    exited,     // the browser ended by itself (or by a signal of its own)
    timed_out,  // killed at the limit
    not_started,
  };
  End end = End::exited;
  // The status passed to exit; none when a signal ended it.
  std::optional<int> exit_code;
  // Its standard error, the first kBrowserOutputKept bytes; for a browser
  // that did not start, the operating system's error text.
  std::string err;
};

// Output beyond this is read and dropped, so a chatty browser never blocks
// on a full pipe nor fills the memory.
inline constexpr std::size_t kBrowserOutputKept = 64 * 1024;

// Runs `program` with exactly `args` and the server's environment and
// working folder, for at most `limit`.
[[nodiscard]] quarn_core::Async<BrowserRun> run_browser(std::filesystem::path program,
                                                        std::vector<std::string> args,
                                                        std::chrono::milliseconds limit);

}  // namespace halvane::mcp_api
