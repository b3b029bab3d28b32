/*
 * Decides whether an address may be contacted, working on the parsed form of the text and without
 * any lookup. The address check parses, refuses credentials and a missing host, then applies the
 * scheme rule, asking the local-host test when the scheme is http. Joined references and redirect
 * targets end in that same check, so one rule covers them too. No state is kept; a redirect chain
 * is passed in by its caller.
 */
#include "plugins/registry/address.hpp"

#include <fmt/format.h>

#include <array>

#include "core/text/ascii_case.hpp"
#include "core/text/white_space.hpp"

namespace quarn_plugins::registry {

namespace {

using quarn_core::ErrorKind;
using quarn_core::url::WebUrl;

// Each ending starts with a dot, so it matches whole labels: "nas.lan" is local, "nas.mylan" is
// not.
constexpr std::array<std::string_view, 6> kLocalEndings = {".local",    ".lan",  ".internal",
                                                           ".intranet", ".corp", ".home.arpa"};

bool in_v4(std::uint32_t a, std::uint32_t net, unsigned bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == net;
}

}  // namespace

bool is_local_host(const WebUrl& url) {
  switch (url.host_kind) {
    case WebUrl::HostKind::domain: {
      const std::string host = quarn_core::text::to_ascii_lower(url.host);
      if (host == "localhost" || host.find('.') == std::string::npos) return true;
      for (const auto ending : kLocalEndings)
        if (host.ends_with(ending)) return true;
      return false;
    }
    case WebUrl::HostKind::ipv4: {
      const std::uint32_t a = url.ipv4;
      return in_v4(a, 0x0A000000, 8) || in_v4(a, 0x7F000000, 8) || in_v4(a, 0xA9FE0000, 16) ||
             in_v4(a, 0xAC100000, 12) || in_v4(a, 0xC0A80000, 16);
    }
    case WebUrl::HostKind::ipv6: {
      const auto& p = url.ipv6;
      const bool loopback = p == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
      // The mask keeps the top seven bits, so first groups fc00 through fdff match.
      return loopback || (p[0] & 0xFE00) == 0xFC00;
    }
    default:
      return false;
  }
}

quarn_core::Result<CheckedUrl> check_url(std::string_view text) {
  const std::string_view trimmed = quarn_core::text::trim(text);
  auto parsed = quarn_core::url::parse_web_url(trimmed);
  if (!parsed)
    return quarn_core::fail(ErrorKind::invalid_input, fmt::format("地址写得不对：{}", text));
  // Unlike its neighbours, this message does not quote the address, which would repeat the
  // password.
  if (parsed->has_credentials())
    return quarn_core::fail(ErrorKind::invalid_input, "地址里不能带账号密码");
  if (!parsed->has_host() || parsed->host.empty())
    return quarn_core::fail(ErrorKind::invalid_input, fmt::format("地址里缺主机名：{}", text));
  CheckedUrl out;
  if (parsed->scheme == "https") {
    out.insecure = false;
  } else if (parsed->scheme == "http") {
    if (!is_local_host(*parsed))
      return quarn_core::fail(
          ErrorKind::invalid_input,
          "公网地址必须用 https；只有本机或内网地址（如 192.168.x.x、10.x.x.x）才允许 http");
    out.insecure = true;
  } else {
    return quarn_core::fail(ErrorKind::invalid_input,
                            fmt::format("只支持 https（内网可 http），不支持 {}://", parsed->scheme));
  }
  // Must come before the move below, which empties `*parsed`.
  out.url = parsed->href();
  out.parsed = std::move(*parsed);
  return out;
}

quarn_core::Result<CheckedUrl> resolve(std::string_view index_url, std::string_view reference) {
  const auto base = quarn_core::url::parse_web_url(index_url);
  if (!base) return quarn_core::fail(ErrorKind::invalid_input, "订阅源地址不对");
  const auto joined = quarn_core::url::parse_web_url(quarn_core::text::trim(reference), &*base);
  if (!joined)
    return quarn_core::fail(ErrorKind::invalid_input, fmt::format("地址写得不对：{}", reference));
  return check_url(joined->href());
}

quarn_core::Status check_redirect(std::string_view target,
                                  const std::vector<std::string>& requested) {
  // `requested` includes the first request, so five entries mean four redirects were already
  // followed.
  if (requested.size() >= kMaxRequestedInChain)
    return quarn_core::fail(ErrorKind::forbidden, "重定向太多次");
  if (!check_url(target))
    return quarn_core::fail(ErrorKind::forbidden, "重定向到了不允许的地址（公网要 https）");
  return {};
}

}  // namespace quarn_plugins::registry
