#pragma once
// The application state every handler receives a copy of. Copies share the
// stores behind their handles; only the data directory path is copied.

#include "server/net/socket_address.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace halvane {

// The address the server is bound to, readable by many at a time.
class BoundAddress {
 public:
  BoundAddress() = default;
  explicit BoundAddress(std::optional<net::SocketAddress> address) : address_(address) {}

  [[nodiscard]] std::optional<net::SocketAddress> get() const {
    std::shared_lock lock(mutex_);
    return address_;
  }
  void set(std::optional<net::SocketAddress> address) {
    std::unique_lock lock(mutex_);
    address_ = address;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<net::SocketAddress> address_;
};

struct AppState {
  std::filesystem::path data_dir;
  // "console" for the interactive server, "windows_service" under the service manager.
  std::string_view run_mode = "console";
  std::shared_ptr<BoundAddress> bound_addr = std::make_shared<BoundAddress>();
  // Taken while the state is built; uptime counts from it.
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
};

}  // namespace halvane
