#pragma once
// Absolute URLs as the console's address fields mean them: the strict RFC 3986
// parse, plus the few browser rules that our checks rely on (lower-case scheme
// and host, a host required for web schemes, ports up to 65535, percent escapes
// in a host decoded and checked, empty user info ignored, a bare "#" kept as an
// empty fragment). Text a browser would still repair (a backslash, missing
// slashes, IPv4 shorthand such as 127.1, raw spaces or non-ASCII text) is
// refused or kept as an ordinary name, never read more widely than typed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_core::url {

struct Url {
  std::string scheme;  // lower case
  // Host in lower case with escapes decoded; IPv6 in brackets, in its
  // shortest form ("[::1]"); empty for a URL without authority.
  std::string host;
  enum class HostKind { none, name, ipv4, ipv6 } host_kind = HostKind::none;
  std::optional<std::uint16_t> port;  // none when absent, empty or the scheme's default
  bool has_credentials = false;       // a non-empty user name or password
  std::string path;                   // as written (escapes kept)
  std::optional<std::string> query;     // without "?"; "" for a bare "?"
  std::optional<std::string> fragment;  // without "#"; "" for a bare "#"
};

// The URL of `text` (white space at both ends ignored), or none when it is
// not an absolute URL by the rules above.
[[nodiscard]] std::optional<Url> parse_absolute(std::string_view text);

// True only for a host that names this computer without a lookup: "localhost",
// "::1", or a dotted-quad IPv4 address (four decimal parts 0 to 255) inside
// 127.0.0.0/8. Brackets around the host are ignored; the comparison is exact,
// so callers pass hosts as parse_absolute gives them.
[[nodiscard]] bool is_loopback_host(std::string_view host);

}  // namespace quarn_core::url
