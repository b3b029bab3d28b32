#pragma once
// The supervisor task: one pass of the host's supervisor per tick, on the
// blocking pool (the pass checks the settings file and starts services), the
// starts it decides spawned back on the task's executor. Asio inside: for
// start-up and tests only.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "core/async/async.hpp"
#include "plugins/host/plugin_host.hpp"

namespace quarn_plugins::host {

struct SupervisorSetup {
  std::chrono::milliseconds period{1000};
  // Run on the blocking pool before each pass (tests slow a pass down with it).
  std::function<void()> before_pass{};
};

// Ticks every period, the first at once. A late pass is followed by one tick
// at once and then by the next multiple of the period counted from the
// first; missed ticks are dropped. Ends when the host shuts down.
[[nodiscard]] quarn_core::Async<void> supervisor_loop(std::shared_ptr<PluginHost> host,
                                                      SupervisorSetup setup = {});

// Spawns supervisor_loop on `executor`; the host's shutdown ends it.
void spawn_supervisor(std::shared_ptr<PluginHost> host,
                      const boost::asio::any_io_executor& executor, SupervisorSetup setup = {});

}  // namespace quarn_plugins::host
