#include "server/main/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <future>
#include <utility>

#include "server/logging/init.hpp"
#include "server/main/descriptor_limit.hpp"
#include "server/main/shutdown_signal.hpp"
#include "server/runtime/event_loops.hpp"

namespace halvane::main {

quarn_core::Status serve_console(const ServerConfig& config, std::string_view run_mode) {
  logging::init(config.data_dir, config.log_level, config.log_retention_days);
  runtime::ServeSetup setup;
  const DescriptorBudget fds = raise_descriptor_limit();
  setup.connection.max_connections = fds.max_connections;
  // Said once serving has begun, so a start that fails prints its error alone.
  setup.on_ready = [fds](const quarn_core::net::SocketAddress&) {
    logging::logger("halvane").info(
        "文件描述符上限 {}（启动时 {}，硬上限 {}），保留 {} 个给文件、数据库与子进程，连接上限 {}",
        fds.soft, fds.soft_before, fds.hard, kDescriptorReserve, fds.max_connections);
  };
  return serve_on_loops(config, run_mode, shutdown_signal(), std::move(setup));
}

quarn_core::Status serve_on_loops(const ServerConfig& config, std::string_view run_mode,
                                  quarn_core::Async<void> shutdown, runtime::ServeSetup setup) {
  runtime::EventLoops loops(runtime::cpus_available());
  if (setup.event_loops.empty()) setup.event_loops = loops.executors();
  // Serving itself, the acceptor and the backup loop live on the first loop.
  auto done = boost::asio::co_spawn(
      loops.executor(0),
      runtime::serve(config.listen, config.data_dir, run_mode, std::move(shutdown),
                     std::move(setup)),
      boost::asio::use_future);
  loops.start();
  quarn_core::Status result;
  try {
    result = done.get();
  } catch (const std::exception& e) {
    result = quarn_core::fail(e.what());
  }
  // Tasks still running (the background loops' remains, handlers that
  // ignored the cut) end with the loops.
  loops.stop();
  return result;
}

}  // namespace halvane::main
