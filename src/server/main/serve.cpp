#include "server/main/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <future>

#include "server/logging/init.hpp"
#include "server/main/shutdown_signal.hpp"

namespace halvane::main {

quarn_core::Status serve_console(const ServerConfig& config, std::string_view run_mode) {
  logging::init(config.data_dir, config.log_level, config.log_retention_days);
  return serve_on_pool(config, run_mode, shutdown_signal(), runtime::ServeSetup{});
}

quarn_core::Status serve_on_pool(const ServerConfig& config, std::string_view run_mode,
                                 http::Async<void> shutdown, runtime::ServeSetup setup) {
  boost::asio::thread_pool pool;
  auto done = boost::asio::co_spawn(
      pool,
      runtime::serve(config.listen, config.data_dir, run_mode, std::move(shutdown),
                     std::move(setup)),
      boost::asio::use_future);
  quarn_core::Status result;
  try {
    result = done.get();
  } catch (const std::exception& e) {
    result = quarn_core::fail(e.what());
  }
  // Tasks still running (the background loops' remains, handlers that
  // ignored the cut) end with the runtime.
  pool.stop();
  pool.join();
  return result;
}

}  // namespace halvane::main
