/*
 * Converts IP addresses between text and network-order bytes, leaving the syntax to inet_pton and
 * inet_ntop.
 */
#include "server/peer/ip_address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace halvane::peer {

IpAddress IpAddress::of(const quarn_core::net::SocketAddress& a) { return {a.is_v6(), a.bytes()}; }

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // Strictly shorter than the buffer, so the copy below leaves a closing NUL for inet_pton.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  // inet_pton reads up to the first NUL, so an embedded one would hide trailing characters.
  if (std::memchr(buf, '\0', text.size()) != nullptr) return std::nullopt;
  IpAddress a;
  if (::inet_pton(AF_INET, buf, a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (::inet_pton(AF_INET6, buf, a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

bool IpAddress::is_v4_mapped() const {
  if (!v6) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

IpAddress IpAddress::canonical() const {
  if (!is_v4_mapped()) return *this;
  // The unused twelve bytes stay zero; equality compares all sixteen, so the result equals the
  // same address parsed from dotted text.
  IpAddress v4;
  std::memcpy(v4.bytes.data(), bytes.data() + 12, 4);
  return v4;
}

}  // namespace halvane::peer
