/*
 * Runs the supervisor pass on a fixed tick until the host shuts down. The loop waits on its
 * executor, sends each pass to the blocking pool, and gives it a spawner that brings the pass's
 * coroutines back to the executor, each holding the host. The loop's abort is registered with the
 * supervisor, whose shutdown calls it.
 */
#include "plugins/host/supervisor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/async/task.hpp"

namespace quarn_plugins::host {
namespace {

namespace asio = boost::asio;
using quarn_core::Async;

// Keeps the host alive for as long as a task of its runs.
Async<void> holding(std::shared_ptr<PluginHost> host, Async<void> task) {
  co_await std::move(task);
  (void)host;
}

}  // namespace

Async<void> supervisor_loop(std::shared_ptr<PluginHost> host, SupervisorSetup setup) {
  const auto executor = co_await asio::this_coro::executor;
  const TaskSpawner spawn = [executor, host](Async<void> task) {
    asio::co_spawn(executor, holding(host, std::move(task)), asio::detached);
  };
  const quarn_core::Clock& clock = host->clock();
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(setup.period);
  const auto first = clock.monotonic();
  auto deadline = first;
  while (!host->supervisor().shutting_down()) {
    // With a period of 1000 ms, a look at 2300 ms runs a pass at once and sets the deadline to (2
    // + 1) * 1000 = 3000 ms.
    const auto now = clock.monotonic();
    if (now < deadline) {
      // Rounded up, since a wait cut to whole milliseconds could end before the deadline.
      co_await host->timer().wait(
          std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      deadline += period;
    } else {
      // On time or late: this tick at once, the next on the period's grid.
      deadline = first + ((now - first) / period + 1) * period;
    }
    // The shutdown may have begun during the wait.
    if (host->supervisor().shutting_down()) break;
    co_await quarn_core::run_blocking([&] {
      if (setup.before_pass) setup.before_pass();
      host->supervisor().supervise(spawn);
    });
  }
}

void spawn_supervisor(std::shared_ptr<PluginHost> host,
                      const boost::asio::any_io_executor& executor, SupervisorSetup setup) {
  const quarn_core::Task task = quarn_core::Task::spawn(executor, supervisor_loop(host, std::move(setup)));
  host->supervisor().on_shutdown([task] { task.abort(); });
}

}  // namespace quarn_plugins::host
