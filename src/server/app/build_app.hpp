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

#include "agent/store/session_store.hpp"
#include "alarm/engine/alarm_engine.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "history/history_store/day_file_engine.hpp"
#include "history/oee_store/oee_engine.hpp"
#include "server/app_state.hpp"
#include "server/http/service.hpp"
#include "server/net/socket_address.hpp"

namespace halvane::runtime {

struct CollectRuntime;

// The history engine over `dir`, its local dates on `clock`, its warnings in
// the server's log.
[[nodiscard]] quarn_core::Result<std::unique_ptr<quarn_history::history_store::HistoryEngine>>
open_history_engine(const std::filesystem::path& dir, const quarn_core::Clock& clock);

// The open functions of the engines' libraries. The one test seam of the
// start-up: by default the null engines, which touch no file and cannot fail
// to open; a test that watches the end of serving puts an engine of its own in.
struct EngineOpeners {
  // The program's set: the engines over their files, reading `clock`, which
  // must outlive every engine opened.
  [[nodiscard]] static EngineOpeners built_in(const quarn_core::Clock& clock);

  std::function<quarn_core::Result<std::unique_ptr<quarn_alarm::engine::AlarmEngine>>(
      const std::filesystem::path&)>
      alarms = &quarn_alarm::engine::open;
  std::function<quarn_core::Result<std::unique_ptr<quarn_alarm::engine::AlarmEngine>>()>
      alarms_in_memory = &quarn_alarm::engine::open_in_memory;
  std::function<quarn_core::Result<std::unique_ptr<quarn_history::history_store::HistoryEngine>>(
      const std::filesystem::path&, const quarn_core::Clock&)>
      history = &open_history_engine;
  std::function<quarn_core::Result<std::unique_ptr<quarn_history::oee_store::OeeEngine>>(
      const std::filesystem::path&)>
      oee = &quarn_history::oee_store::open;
  std::function<quarn_core::Result<std::unique_ptr<quarn_history::oee_store::OeeEngine>>()>
      oee_in_memory = &quarn_history::oee_store::open_in_memory;
  std::function<quarn_core::Result<std::shared_ptr<quarn_agent::store::SessionStore>>(
      const std::filesystem::path&)>
      sessions = &quarn_agent::store::open;
};

struct AppSetup {
  EngineOpeners engines;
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
// service: opens the stores one after the other, each falling back with one
// warning (target halvane::runtime) when it can be. Fails when the session
// store cannot be opened or a fallback fails too.
[[nodiscard]] quarn_core::Result<std::shared_ptr<AppState>> build_state(
    const std::filesystem::path& data_dir, std::optional<net::SocketAddress> bound,
    std::string_view mode, const AppSetup& setup);

// build_state, then the update check and the service over the state.
// Background tasks go to `executor`; none is started when it is empty.
[[nodiscard]] quarn_core::Result<App> build_app(const std::filesystem::path& data_dir,
                                                const net::SocketAddress& bound,
                                                std::string_view mode, const AppSetup& setup,
                                                const boost::asio::any_io_executor& executor);

// Starts the update check when the bound address is known and an executor is
// given; whether it was started.
bool start_update_check(const AppState& state, const boost::asio::any_io_executor& executor);

}  // namespace halvane::runtime
