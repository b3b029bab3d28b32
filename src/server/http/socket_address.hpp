#pragma once
// An IP address with a port, as a plain value (no socket library in the interface).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::http {

struct IpAddress {
  bool v6 = false;
  // IPv4 uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  // Dotted decimal for IPv4; the compressed lower-case form for IPv6.
  [[nodiscard]] std::string to_string() const;
  // ::ffff:a.b.c.d
  [[nodiscard]] bool is_v4_mapped() const;
  // The IPv4 address behind an IPv4-mapped IPv6 address; every other address unchanged.
  [[nodiscard]] IpAddress canonical() const;

  // The whole text must be one address: four decimal parts 0-255, or the IPv6
  // text form (an IPv4 tail allowed); no brackets, zone or trailing characters.
  [[nodiscard]] static std::optional<IpAddress> parse(std::string_view text);

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace halvane::http
