#pragma once
// The serving path of the entry: logging, the asynchronous runtime and the
// server itself, until a graceful stop.

#include <string_view>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "server/main/server_config.hpp"
#include "server/app/serve.hpp"

namespace halvane::main {

// The run mode of a server started from the command line or the launcher.
inline constexpr std::string_view RUN_MODE_CONSOLE = "console";

// Sets up logging into the data directory, then serves with `config` until
// SIGINT or SIGTERM.
[[nodiscard]] quarn_core::Status serve_console(const ServerConfig& config,
                                               std::string_view run_mode);

// Serves on one event loop per CPU of the process's affinity mask until
// `shutdown` completes, and stops the loops afterwards.
[[nodiscard]] quarn_core::Status serve_on_loops(const ServerConfig& config,
                                                std::string_view run_mode,
                                                quarn_core::Async<void> shutdown,
                                                runtime::ServeSetup setup);

}  // namespace halvane::main
