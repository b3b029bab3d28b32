#pragma once
// Socket addresses to and from Asio's TCP endpoints (for the code that owns
// sockets; everything else sees `quarn_core::net::SocketAddress`).

#include <boost/asio/ip/tcp.hpp>

#include "core/net/socket_address.hpp"

namespace halvane::net {

[[nodiscard]] inline boost::asio::ip::tcp::endpoint to_endpoint(const quarn_core::net::SocketAddress& a) {
  namespace ip = boost::asio::ip;
  if (!a.is_v6()) {
    const auto& b = a.bytes();
    return {ip::address_v4(ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]}), a.port()};
  }
  ip::address_v6::bytes_type b;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = a.bytes()[i];
  return {ip::address_v6(b), a.port()};
}

[[nodiscard]] inline quarn_core::net::SocketAddress from_endpoint(const boost::asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v4()) return quarn_core::net::SocketAddress::v4(addr.to_v4().to_bytes(), ep.port());
  return quarn_core::net::SocketAddress::v6(addr.to_v6().to_bytes(), ep.port());
}

}  // namespace halvane::net
