#pragma once
// An IP socket address (IPv4 or IPv6 address and a port) in its standard text
// form: "127.0.0.1:8620", "[::1]:8620". Host names are never looked up.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_core::net {

class SocketAddress {
 public:
  // 127.0.0.1:0
  SocketAddress() = default;
  static SocketAddress v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  static SocketAddress v6(std::array<std::uint8_t, 16> octets, std::uint16_t port);

  // "a.b.c.d:port" or "[v6]:port"; nothing else (no names, no bare addresses).
  [[nodiscard]] static std::optional<SocketAddress> parse(std::string_view text);

  [[nodiscard]] bool is_v6() const { return v6_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The address bytes: the first four for IPv4, all sixteen for IPv6.
  [[nodiscard]] const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{127, 0, 0, 1};
  bool v6_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace quarn_core::net
