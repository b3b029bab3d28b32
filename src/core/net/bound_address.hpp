#pragma once
// The address the server's listener is bound to, one cell shared by start-up
// (which fills it), the handlers and the plugin host (which read it), and
// readable by many at a time. Empty until an address is known.

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/net/socket_address.hpp"

namespace quarn_core::net {

class BoundAddress {
 public:
  BoundAddress() = default;
  explicit BoundAddress(std::optional<SocketAddress> address) : address_(address) {}

  [[nodiscard]] std::optional<SocketAddress> get() const {
    std::shared_lock lock(mutex_);
    return address_;
  }
  void set(std::optional<SocketAddress> address) {
    std::unique_lock lock(mutex_);
    address_ = address;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<SocketAddress> address_;
};

}  // namespace quarn_core::net
