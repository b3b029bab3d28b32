/*
 * Writes the connection's IP into an internal header and reads it back, once as a label and once
 * for the loopback decision. Stamping must come before either reader, because they see only the
 * header and not the connection.
 */
#include "server/peer/peer.hpp"

#include "server/peer/ip_address.hpp"
#include "server/peer/local_request.hpp"

#include <array>
#include <optional>

namespace halvane::peer {
namespace {

std::optional<IpAddress> stamped_ip(const http::HeaderMap& headers) {
  const auto v = headers.first(kPeerIpHeader);
  if (!v || !is_visible_text(*v)) return std::nullopt;
  return IpAddress::parse(*v);
}

}  // namespace

void stamp_peer_ip(http::Request& request) {
  // Runs even when the address is unknown; the readers then find no header and report an unknown,
  // remote peer.
  request.headers().erase(kPeerIpHeader);
  if (const auto& peer = request.peer()) {
    request.headers().add(std::string(kPeerIpHeader), IpAddress::of(*peer).canonical().to_string());
  }
}

std::string peer_ip_label(const http::HeaderMap& headers) {
  const auto ip = stamped_ip(headers);
  return ip ? ip->to_string() : std::string(kUnknownPeer);
}

bool is_remote_peer(const http::HeaderMap& headers) {
  const auto ip = stamped_ip(headers);
  if (!ip) return true;
  if (!ip->v6) return ip->bytes[0] != 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};
  if (ip->bytes == kLoopback6) return false;
  return !(ip->is_v4_mapped() && ip->bytes[12] == 127);
}

}  // namespace halvane::peer
