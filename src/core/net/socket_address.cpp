/*
 * Converts IP socket addresses between text and bytes. Parsing splits off the port, checks it,
 * then leaves the host to inet_pton, with brackets alone deciding between IPv6 and IPv4. Any
 * failure yields nullopt, and to_string puts the brackets back so its output parses again.
 */
#include "core/net/socket_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quarn_core::net {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The wider type lets 65536 be refused instead of wrapping to 0; longer numbers fail through ec.
  if (ec != std::errc() || end != s.data() + s.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  SocketAddress a;
  a.bytes_ = {};
  // The other twelve bytes stay zero, since equality compares all sixteen.
  std::copy(octets.begin(), octets.end(), a.bytes_.begin());
  a.port_ = port;
  return a;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> octets, std::uint16_t port) {
  SocketAddress a;
  a.bytes_ = octets;
  a.v6_ = true;
  a.port_ = port;
  return a;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // For "[::1]:8620" the bracket is at 4 and the colon at 5, so the host is "::1" and the port
    // starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    // Unbracketed "::1:80" splits into "::1" and "80", then fails as IPv4.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  if (v6) {
    std::array<std::uint8_t, 16> buf{};
    if (inet_pton(AF_INET6, host.c_str(), buf.data()) != 1) return std::nullopt;
    return SocketAddress::v6(buf, *port);
  }
  std::array<std::uint8_t, 4> buf{};
  if (inet_pton(AF_INET, host.c_str(), buf.data()) != 1) return std::nullopt;
  return v4(buf, *port);
}

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  // The buffer fits the longest text of either family, including the terminator.
  inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), buf, sizeof buf);
  std::string out = v6_ ? "[" + std::string(buf) + "]" : std::string(buf);
  out += ':';
  out += std::to_string(port_);
  return out;
}

}  // namespace quarn_core::net
