#pragma once
// Start-up of the application: every store in a fixed order with its
// fallback, the pending plans, the shared locks, the state handed to every
// handler, and the HTTP service over it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "server/app_state.hpp"
#include "server/http/service.hpp"
#include "server/net/socket_address.hpp"
#include "server/runtime/stores.hpp"

namespace halvane::runtime {

struct CollectRuntime;

struct AppSetup {
  StoreOpeners stores = StoreOpeners::null_stores();
  // The system clock when null.
  const quarn_core::Clock* clock = nullptr;
  // The HTTP service over the state; /mcp, /api and the console when empty.
  std::function<http::Service(const AppState&)> service;
};

struct App {
  AppState state;
  std::shared_ptr<CollectRuntime> runtime;
  http::Service service;
};

// Opens the stores one after the other, each falling back with one warning
// (target halvane::runtime) when it can be. Fails when the session store
// cannot be opened or a fallback fails too. Background tasks go to
// `executor`; none is started when it is empty.
[[nodiscard]] quarn_core::Result<App> build_app(const std::filesystem::path& data_dir,
                                                const net::SocketAddress& bound,
                                                std::string_view mode, const AppSetup& setup,
                                                const boost::asio::any_io_executor& executor);

// Starts the update check when the bound address is known and an executor is
// given; whether it was started.
bool start_update_check(const AppState& state, const boost::asio::any_io_executor& executor);

}  // namespace halvane::runtime
