#pragma once
// URLs read the way a browser reads them (the URL Standard's parser), for
// addresses that come from documents and servers rather than from a person at
// an address field: an index's relative package address, a redirect's
// Location. Unlike parse_absolute this repairs what a browser repairs
// (backslashes, IPv4 shorthand such as 127.1 or 0x7f.0.0.1, internationalised
// host names turned into their ASCII form, raw spaces percent-encoded), and
// its serialisation is the browser's, byte for byte.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_core::url {

struct WebUrl {
  enum class HostKind { none, empty, domain, opaque, ipv4, ipv6 };

  std::string scheme;  // lower case
  std::string username;  // percent-encoded; empty when absent
  std::string password;
  HostKind host_kind = HostKind::none;
  // As serialised: an ASCII domain in lower case, a dotted quad, "[v6]" in its
  // compressed form, or an opaque host as written (non-special schemes).
  std::string host;
  std::uint32_t ipv4 = 0;              // when host_kind is ipv4
  std::array<std::uint16_t, 8> ipv6{};  // when host_kind is ipv6
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  bool opaque_path = false;           // "mailto:x": the path is one opaque text
  std::vector<std::string> path;      // segments, percent-encoded
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  [[nodiscard]] bool has_host() const { return host_kind != HostKind::none; }
  [[nodiscard]] bool has_credentials() const { return !username.empty() || !password.empty(); }
  // The serialisation (a browser's `href`).
  [[nodiscard]] std::string href() const;
};

// The URL of `input` taken relative to `base` (none: `input` must be
// absolute), or none where a browser's parser fails.
[[nodiscard]] std::optional<WebUrl> parse_web_url(std::string_view input,
                                                  const WebUrl* base = nullptr);

// The URL Standard's special schemes: http, https, ws, wss, ftp and file.
[[nodiscard]] bool is_special_scheme(std::string_view scheme);

}  // namespace quarn_core::url
