#pragma once
// The server's run, from known settings to a graceful stop: data directory,
// listening socket, application, background loops, the start line, HTTP
// until the shutdown signal, then the bounded drain, the loops' end, the
// flush of the open equipment-state segments and the last line.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "server/http/async.hpp"
#include "server/http/connection.hpp"
#include "server/app/build_app.hpp"
#include "core/net/socket_address.hpp"
#include "core/async/wake_watch.hpp"

namespace halvane::update {
class UpdateState;
}

namespace halvane::runtime {

inline constexpr std::string_view kProductName = "Halvane";

struct CollectRuntime;

// The loops that live as long as the server.
struct BackgroundLoops {
  std::function<quarn_core::Async<void>(std::shared_ptr<CollectRuntime>, quarn_core::WakeReceiver)> collect;
  // Backups take the state's backup lock, so the loop gets the whole state.
  std::function<quarn_core::Async<void>(std::shared_ptr<const AppState> state)> backup;
  // The update check over the state's update state.
  std::function<quarn_core::Async<void>(std::shared_ptr<update::UpdateState>)> update;

  // The collection, scheduled-backup and update-check loops of this build.
  [[nodiscard]] static BackgroundLoops built_in();
};

struct ServeSetup {
  AppSetup app;
  BackgroundLoops loops = BackgroundLoops::built_in();
  // The event loops the connections are spread over, each run by one thread
  // (see event_loops.hpp); the collection loop runs on the last of them.
  // Empty: everything runs on the executor serve is awaited on, which must
  // then run on one thread.
  http::EventLoopExecutors event_loops;
  http::DrainOptions drain;
  // The connections' limits and deadlines (the program sets the cap from its
  // descriptor budget).
  http::ConnectionOptions connection;
  // Called with the bound address right after the start line.
  std::function<void(const quarn_core::net::SocketAddress&)> on_ready;
};

// Serves `data_dir` on `listen` until `shutdown` completes; of the start-up
// settings only these two reach serving, so the entry hands them over alone.
// Fails, before anything was started, when the data directory cannot be
// created, the socket cannot be bound or its address read, or the
// application cannot be built; an error while serving returns at once, with
// no flush and no last line.
quarn_core::Async<quarn_core::Status> serve(quarn_core::net::SocketAddress listen, std::filesystem::path data_dir,
                                      std::string_view mode, quarn_core::Async<void> shutdown,
                                      ServeSetup setup);

}  // namespace halvane::runtime
