/*
 * Turns away state-changing requests and WebSocket upgrades that a browser sends on behalf of
 * another site. Requests that change nothing or carry no Origin pass first; for the rest, Origin
 * and Host are each split into host and port and compared, and a mismatch becomes an error reply.
 * A value that does not parse counts as a mismatch, and nothing is kept between calls.
 */
#include "server/peer/cross_site.hpp"

#include "core/text/ascii_case.hpp"
#include "server/http/error_body.hpp"
#include "server/http/websocket.hpp"

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>
#include <string>

namespace halvane::peer {
namespace {

// The port as a number; an empty port is `fallback`; none when not a port.
std::optional<unsigned> port_number(std::string_view port, unsigned fallback) {
  if (port.empty()) return fallback;
  unsigned v = 0;
  const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // from_chars stops at the first non-digit, so the end pointer is checked as well: "80a" would
  // otherwise give 80.
  if (ec != std::errc() || p != port.data() + port.size() || v > 65535) return std::nullopt;
  return v;
}

bool changes_state(http::Method m) {
  return m == http::Method::post || m == http::Method::put || m == http::Method::patch ||
         m == http::Method::delete_;
}

}  // namespace

bool same_origin(std::string_view origin, std::string_view host) {
  const auto o = boost::urls::parse_absolute_uri(origin);
  if (!o || !o->has_authority() || o->has_userinfo() || !o->encoded_path().empty() ||
      o->has_query() || o->has_fragment()) {
    return false;
  }
  const auto scheme = quarn_core::text::to_ascii_lower(o->scheme());
  const unsigned default_port = scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
  const auto o_port = port_number(o->port(), default_port);

  const auto h = boost::urls::parse_authority(host);
  if (!h || h->has_userinfo()) return false;
  const auto h_port = port_number(h->port(), 80);

  if (!o_port || !h_port || *o_port == 0 || *o_port != *h_port) return false;
  const auto o_host = quarn_core::text::to_ascii_lower(o->encoded_host());
  return !o_host.empty() && o_host == quarn_core::text::to_ascii_lower(h->encoded_host());
}

std::optional<http::Response> cross_site_refusal(const http::Request& request) {
  const auto& headers = request.headers();
  // A WebSocket upgrade arrives as a GET, so the method alone would let it pass.
  if (!changes_state(request.method()) && !http::is_websocket_upgrade(headers)) {
    return std::nullopt;
  }
  const auto origin = headers.first("Origin");
  if (!origin) return std::nullopt;
  const auto host = headers.first("Host");
  if (host && same_origin(*origin, *host)) return std::nullopt;
  return http::error_reply(quarn_core::Error(quarn_core::ErrorKind::forbidden,
                                             "跨站请求被拒绝：" + std::string(*origin)));
}

}  // namespace halvane::peer
