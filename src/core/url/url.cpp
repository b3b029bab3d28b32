#include "core/url/url.hpp"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

#include "core/text/ascii_case.hpp"
#include "core/text/white_space.hpp"

namespace quarn_core::url {

namespace {

using quarn_core::text::to_ascii_lower;

template <class S>
std::string_view sv(const S& s) {
  return std::string_view(s.data(), s.size());
}

// The schemes a browser treats as special and requires a host for ("file",
// the other special one, may have an empty host).
bool needs_host(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

std::optional<unsigned> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A registered name with its escapes decoded, in lower case; none when the
// result holds a code point no domain may hold. Names beyond ASCII would need
// IDNA and are refused.
std::optional<std::string> domain_of(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      // The RFC parse has already checked that two hex digits follow.
      c = static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
      i += 2;
    }
    const auto u = static_cast<unsigned char>(c);
    constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
    if (u < 0x20 || u >= 0x7F || kForbidden.find(c) != std::string_view::npos) return std::nullopt;
    out.push_back(to_ascii_lower(c));
  }
  return out;
}

// Digits only (the RFC parse guarantees that), at most 65535.
bool read_port(std::string_view digits, std::optional<std::uint16_t>& port) {
  if (digits.empty()) return true;
  std::uint32_t value = 0;
  for (const char c : digits) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

// A part of a canonical dotted quad: "0", or 1 to 3 digits without a leading
// zero, at most 255. Other spellings are left to the resolver to read, so
// they are never taken for an address here.
std::optional<unsigned> quad_part(std::string_view part) {
  if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return value;
}

// A registered name as RFC 3986 writes it: unreserved characters, sub-delims
// and percent escapes.
bool is_reg_name(std::string_view s) {
  constexpr std::string_view kMarks = "-._~!$&'()*+,;=";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0) return false;
      i += 2;
    } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 kMarks.find(c) != std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

bool set_name_host(std::string_view encoded, Url& out) {
  auto name = domain_of(encoded);
  if (!name) return false;
  out.host = std::move(*name);
  out.host_kind = out.host.empty() ? Url::HostKind::none : Url::HostKind::name;
  return true;
}

}  // namespace

std::optional<Url> parse_absolute(std::string_view text) {
  text = quarn_core::text::trim(text);
  // An absolute URI has no fragment; the fragment is cut off first and kept
  // as written, since any fragment is as good as another to our checks.
  std::optional<std::string> fragment;
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  const auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;

  Url out;
  out.scheme = to_ascii_lower(sv(u.scheme()));
  out.path = std::string(sv(u.encoded_path()));
  if (u.has_authority()) {
    out.has_credentials = !u.encoded_user().empty() || !u.encoded_password().empty();
    std::string_view port = u.has_port() ? sv(u.port()) : std::string_view();
    switch (u.host_type()) {
      case boost::urls::host_type::name:
        if (!set_name_host(sv(u.encoded_host()), out)) return std::nullopt;
        break;
      case boost::urls::host_type::ipv4:
        if (!out.path.empty() && out.path.front() != '/') {
          // The parse read an address at the start of a longer name
          // ("127.0.0.1.example.com") and the rest as a path: the authority
          // really ends at the first "/" or "?", so the host is that name.
          const std::size_t start = out.scheme.size() + 3;
          const std::size_t end = std::min(text.find_first_of("/?", start), text.size());
          std::string_view host_port = text.substr(start, end - start);
          if (const std::size_t at = host_port.find('@'); at != std::string_view::npos)
            host_port.remove_prefix(at + 1);
          const std::size_t colon = host_port.rfind(':');
          port = colon == std::string_view::npos ? std::string_view() : host_port.substr(colon + 1);
          const std::string_view host = host_port.substr(0, colon);
          if (!is_reg_name(host) || port.find_first_not_of("0123456789") != std::string_view::npos ||
              !set_name_host(host, out))
            return std::nullopt;
          out.path = std::string(text.substr(end, std::min(text.find('?', end), text.size()) - end));
          break;
        }
        out.host = std::string(sv(u.encoded_host()));
        out.host_kind = Url::HostKind::ipv4;
        break;
      case boost::urls::host_type::ipv6:
        out.host = "[" + u.host_ipv6_address().to_string() + "]";
        out.host_kind = Url::HostKind::ipv6;
        break;
      default:  // IPvFuture, which browsers refuse
        return std::nullopt;
    }
    // Whatever else the parse let run on from the authority into the path
    // ("http://h:80x/") is no URL.
    if (!out.path.empty() && out.path.front() != '/') return std::nullopt;
    if (!read_port(port, out.port)) return std::nullopt;
    if (out.port && default_port(out.scheme) == *out.port) out.port.reset();
  }
  if (out.host.empty() && needs_host(out.scheme)) return std::nullopt;

  if (u.has_query()) out.query = std::string(sv(u.encoded_query()));
  out.fragment = std::move(fragment);
  return out;
}

bool is_loopback_host(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (host == "localhost" || host == "::1") return true;

  unsigned parts = 0;
  std::optional<unsigned> first;
  while (true) {
    const std::size_t dot = host.find('.');
    const auto part = quad_part(host.substr(0, dot));
    if (!part) return false;
    if (parts++ == 0) first = part;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127u;
}

}  // namespace quarn_core::url
