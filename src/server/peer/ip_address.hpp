#pragma once
// An IP address without a port, in the text form the peer header carries.

#include "core/net/socket_address.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::peer {

struct IpAddress {
  bool v6 = false;
  // IPv4 uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  [[nodiscard]] static IpAddress of(const quarn_core::net::SocketAddress& a);

  // The whole text must be one address: four decimal parts 0-255, or the IPv6
  // text form (an IPv4 tail allowed); no brackets, zone or trailing characters.
  [[nodiscard]] static std::optional<IpAddress> parse(std::string_view text);

  // Dotted decimal for IPv4; the compressed lower-case form for IPv6.
  [[nodiscard]] std::string to_string() const;
  // ::ffff:a.b.c.d
  [[nodiscard]] bool is_v4_mapped() const;
  // The IPv4 address behind an IPv4-mapped IPv6 address; every other address unchanged.
  [[nodiscard]] IpAddress canonical() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

}  // namespace halvane::peer
