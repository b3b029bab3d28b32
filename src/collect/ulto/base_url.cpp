#include "collect/ulto/base_url.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/channel/example_address.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/white_space.hpp"
#include "core/url/url_parts.hpp"

namespace quarn_collect::ulto {

namespace {

using driver::DriverError;
using quarn_core::text::to_ascii_lower;
using quarn_core::url::default_port;
using quarn_core::url::domain_of;
using quarn_core::url::hex_value;
using quarn_core::url::needs_host;

template <class S>
std::string_view sv(const S& s) {
  return std::string_view(s.data(), s.size());
}

// Digits only, at most 65535; the empty port is no port. False when invalid.
bool parse_port(std::string_view digits, std::optional<unsigned>& port) {
  port.reset();
  if (digits.empty()) return true;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  port = value;
  return true;
}

// One part of a dotted IPv4 address: decimal, octal after a leading 0, hex
// after 0x; an empty hex part is 0. None when not a number in its base.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
    value = value * base + static_cast<unsigned>(d);
    if (value > 0xFFFFFFFFu) value = 0x100000000u;  // too large either way
  }
  return value;
}

std::vector<std::string_view> dotted_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A name whose last label is a number is an IPv4 address, or no host at all.
bool ends_in_number(std::string_view host) {
  const auto parts = dotted_parts(host);
  const std::string_view last = parts.back();
  if (last.empty()) return false;
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         ipv4_number(last).has_value();
}

// "127.1", "0x7f.0.0.1", "2130706433": the address in dotted decimal.
std::optional<std::string> ipv4_of(std::string_view host) {
  const auto parts = dotted_parts(host);
  if (parts.size() > 4) return std::nullopt;
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto n = ipv4_number(parts[i]);
    if (!n) return std::nullopt;
    const bool last = i + 1 == parts.size();
    if (!last) {
      if (*n > 255) return std::nullopt;
      address |= *n << (8 * (3 - i));
    } else {
      if (*n >= (std::uint64_t{1} << (8 * (5 - parts.size())))) return std::nullopt;
      address += *n;
    }
  }
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Lower-case hex pieces without leading zeros, the first longest run of two
// or more zero pieces as "::", in brackets; never the dotted tail form.
std::string ipv6_text(const boost::urls::ipv6_address::bytes_type& bytes) {
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
  std::size_t run_at = 8, run_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > run_len) {
      run_at = i;
      run_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == run_at) {
      out += i == 0 ? "::" : ":";
      i += run_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

bool is_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_dot_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  if (s.starts_with('.')) return is_dot(s.substr(1));
  if (s.size() >= 3 && is_dot(s.substr(0, 3))) return is_dot(s.substr(3));
  return false;
}

// "." and ".." segments (also percent-encoded) resolved; a trailing one leaves
// the path ending in "/". An empty path is "/".
std::string without_dot_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.empty()) path.remove_prefix(1);  // the leading "/"
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view segment = path.substr(start, last ? slash : slash - start);
    if (is_dot_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto segment : segments) {
    out += '/';
    out += segment;
  }
  return out.empty() ? std::string("/") : out;
}

bool rfc_plain(char c) {
  constexpr std::string_view kMarks = "-._~!$&'()*+,;=:@";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kMarks.find(c) != std::string_view::npos;
}

// Copies `part`, percent-encoding every byte a browser encodes there or this
// parser refuses; `extra` lists marks kept as they are, `also` marks encoded.
void append_encoded(std::string& out, std::string_view part, std::string_view extra,
                    std::string_view also) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    const bool escape = c == '%' && i + 2 < part.size() && hex_value(part[i + 1]) >= 0 &&
                        hex_value(part[i + 2]) >= 0;
    if (escape || ((rfc_plain(c) || extra.find(c) != std::string_view::npos) &&
                   also.find(c) == std::string_view::npos)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
}

// The address in the form a browser reads it, for this parser: tabs and line
// feeds dropped; for a scheme that needs a host, any run of "/" and "\" after
// the scheme read as "//", "\" as "/" up to the query, and the bytes of path,
// query and fragment that a browser percent-encodes (or this parser refuses)
// encoded.
std::string browser_form(std::string_view text) {
  std::string in;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') in += c;
  const std::size_t colon = in.find(':');
  if (colon == std::string::npos || colon == 0 || !needs_host(to_ascii_lower(in.substr(0, colon))))
    return in;
  std::string_view rest = std::string_view(in).substr(colon + 1);
  const std::size_t slashes = rest.find_first_not_of("/\\");
  rest.remove_prefix(slashes == std::string_view::npos ? rest.size() : slashes);
  std::string out = in.substr(0, colon) + "://";

  std::size_t end = rest.find_first_of("/\\?#");
  out += rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  end = rest.find_first_of("?#");
  std::string path(rest.substr(0, end));
  for (char& c : path)
    if (c == '\\') c = '/';
  append_encoded(out, path, "/", "");
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  if (rest.starts_with('?')) {
    end = rest.find('#');
    out += '?';
    append_encoded(out, rest.substr(1, end == std::string_view::npos ? end : end - 1), "/?", "'");
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (rest.starts_with('#')) {
    out += '#';
    append_encoded(out, rest.substr(1), "/?", "");
  }
  return out;
}

}  // namespace

driver::DriverResult<std::string> normalize_base_url(std::string_view text) {
  const std::string_view trimmed = quarn_core::text::trim_white_space(text);
  if (trimmed.empty()) {
    return std::unexpected(DriverError::InvalidConfig(
        "ULTO 地址不能为空（示例：" + std::string(quarn_core::channel::kExampleGatewayAddress) +
        "）"));
  }
  const auto format_error = [&] {
    return std::unexpected(
        DriverError::InvalidConfig("ULTO 地址格式无效：" + std::string(trimmed)));
  };
  const auto scheme_error = [&] {
    return std::unexpected(DriverError::InvalidConfig("ULTO 地址必须为有效的 http/https 地址：" +
                                                      std::string(trimmed)));
  };

  const std::string candidate = browser_form(trimmed.find("://") != std::string_view::npos
                                                 ? std::string(trimmed)
                                                 : "http://" + std::string(trimmed));
  const auto parsed = boost::urls::parse_uri(candidate);
  if (!parsed) return format_error();
  const boost::urls::url_view& url = *parsed;
  // This parser ends a port at its first non-digit and takes the rest as a
  // path ("gw:1a" gives port 1, path "a"); after an authority a path must
  // begin with "/", so such a split shows a bad port.
  if (url.has_authority() && !url.encoded_path().empty() && url.encoded_path().front() != '/')
    return format_error();

  const std::string scheme = to_ascii_lower(sv(url.scheme()));
  std::string host;
  if (url.has_authority()) {
    switch (url.host_type()) {
      case boost::urls::host_type::name: {
        auto name = domain_of(sv(url.encoded_host()));
        if (!name) return format_error();
        if (needs_host(scheme) && ends_in_number(*name)) {
          name = ipv4_of(*name);
          if (!name) return format_error();
        }
        host = std::move(*name);
        break;
      }
      case boost::urls::host_type::ipv6:
        host = ipv6_text(url.host_ipv6_address().to_bytes());
        break;
      case boost::urls::host_type::ipvfuture:
        return format_error();
      default:
        host = to_ascii_lower(sv(url.encoded_host()));  // dotted decimal IPv4
    }
  }
  if (needs_host(scheme) && host.empty()) return format_error();

  std::optional<unsigned> port;
  if (url.has_port() && !parse_port(sv(url.port()), port)) return format_error();

  if ((scheme != "http" && scheme != "https") || host.empty()) return scheme_error();

  std::string out = scheme + "://";
  if (url.has_userinfo()) {
    out += sv(url.encoded_userinfo());
    out += '@';
  }
  out += host;
  if (port && port != default_port(scheme)) out += ":" + std::to_string(*port);
  out += without_dot_segments(sv(url.encoded_path()));
  if (url.has_query()) {
    out += '?';
    out += sv(url.encoded_query());
  }
  if (url.has_fragment()) {
    out += '#';
    out += sv(url.encoded_fragment());
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace quarn_collect::ulto
