#pragma once
// Start-up of the application: every store in a fixed order with its
// fallback, the pending plans, the shared locks, the state handed to every
// handler, and the HTTP service over it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "history/history_store/day_file_engine.hpp"
#include "server/app_state.hpp"
#include "server/http/service.hpp"
#include "core/net/socket_address.hpp"

namespace halvane::runtime {

struct CollectRuntime;

// The history engine over `dir`, its local dates on `clock`, its warnings in
// the server's log.
[[nodiscard]] quarn_core::Result<std::unique_ptr<quarn_history::history_store::HistoryEngine>>
open_history_engine(const std::filesystem::path& dir, const quarn_core::Clock& clock);

struct AppSetup {
  // The system clock when null; it must outlive the state and the runtime.
  const quarn_core::Clock* clock = nullptr;
  // The HTTP service over the state; /mcp, /api and the console when empty.
  std::function<http::Service(std::shared_ptr<const AppState>)> service;
};

struct App {
  // Complete; shared with the service's routers, so it outlives every
  // connection and coroutine still using it.
  std::shared_ptr<const AppState> state;
  std::shared_ptr<CollectRuntime> runtime;
  http::Service service;
};

// The complete state over `data_dir`, with no background task and no
// service: opens the program's stores one after the other (the alarm and
// OEE databases and the history folder below data/, the session store),
// each falling back with one warning (target halvane::runtime) when it can
// be. Fails when the session store cannot be opened or a fallback fails too.
[[nodiscard]] quarn_core::Result<std::shared_ptr<AppState>> build_state(
    const std::filesystem::path& data_dir, std::optional<quarn_core::net::SocketAddress> bound,
    std::string_view mode, const AppSetup& setup);

// build_state, then the service over the state. With an executor it also starts
// the plugin supervisor on it; serving starts the other loops.
[[nodiscard]] quarn_core::Result<App> build_app(const std::filesystem::path& data_dir,
                                                const quarn_core::net::SocketAddress& bound,
                                                std::string_view mode, const AppSetup& setup,
                                                const boost::asio::any_io_executor& executor);

}  // namespace halvane::runtime
