#pragma once
// A complete application state over a test's temporary folder, built the way
// the program builds it, then given the null alarm and OEE engines unless
// told otherwise (the history engine stays the program's); a real project
// lock, a real plan store and a real plugin host with no plugins. Tests
// change members before they hand the state to a service, never after.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/clock.hpp"
#include "server/app_state.hpp"
#include "core/net/socket_address.hpp"
#include "support/temp_dir.hpp"

namespace halvane_test {

struct AppStateOptions {
  // The data directory; the temporary folder's data dir when none.
  std::optional<std::filesystem::path> data_dir{};
  std::string_view run_mode = "console";
  std::optional<quarn_core::net::SocketAddress> bound{};
  // The system clock when null.
  const quarn_core::Clock* clock = nullptr;
  // Keeps the program's alarm and OEE engines over their files below the
  // data directory instead of the null ones; they read `clock`.
  bool program_engines = false;
};

[[nodiscard]] std::shared_ptr<halvane::AppState> make_app_state(const TempDir& dir,
                                                                AppStateOptions options = {});

// A complete state over a data directory of the process's own (below the
// system's temporary folder, removed at exit), for tests whose handlers never
// read the state: the router, the guards, the connection layer.
[[nodiscard]] std::shared_ptr<const halvane::AppState> routing_state();

}  // namespace halvane_test
