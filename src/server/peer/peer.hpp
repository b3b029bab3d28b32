#pragma once
// The real peer address of a request, stamped into an internal header that
// clients cannot forge, and the two readers of that header.

#include "server/http/headers.hpp"
#include "server/http/service.hpp"

#include <string>
#include <string_view>

namespace halvane::peer {

inline constexpr std::string_view kPeerIpHeader = "x-quarn-peer-ip";
inline constexpr std::string_view kUnknownPeer = "未知";

// Drops every client-sent peer header and, when the connection's address is
// known, inserts its IP (an IPv4-mapped IPv6 address written as IPv4).
void stamp_peer_ip(http::Request& request);

// The stamped address in normal form, or "未知" when absent or malformed.
[[nodiscard]] std::string peer_ip_label(const http::HeaderMap& headers);

// Only 127.0.0.0/8, ::1 and ::ffff:127.x.y.z are local; a missing or
// malformed header counts as remote.
[[nodiscard]] bool is_remote_peer(const http::HeaderMap& headers);

}  // namespace halvane::peer
