/*
 * Tests the peer first, then the Host header, so a loopback Host does not make a remote peer
 * local.
 */
#include "server/plugins_api/local_request.hpp"

#include "server/peer/local_request.hpp"
#include "server/peer/peer.hpp"

namespace halvane::plugins_api {

bool is_local_request(const http::HeaderMap& headers) {
  if (peer::is_remote_peer(headers)) return false;
  const auto host = headers.first("Host");
  return host && peer::is_loopback_host(*host);
}

}  // namespace halvane::plugins_api
