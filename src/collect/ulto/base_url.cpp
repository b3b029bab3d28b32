#include "collect/ulto/base_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <optional>

#include "core/channel/example_address.hpp"
#include "core/text/white_space.hpp"

namespace quarn_collect::ulto {

namespace {

using driver::DriverError;

template <class S>
std::string_view sv(const S& s) {
  return std::string_view(s.data(), s.size());
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Schemes whose URLs must name a host: those browsers treat as special, but "file".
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

// A registered name as a browser keeps it: percent escapes decoded, lower
// case; none when the decoded name holds a code point no domain may hold.
// Names beyond ASCII would need IDNA and are refused.
std::optional<std::string> domain_of(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      if (i + 2 >= encoded.size()) return std::nullopt;
      const int hi = hex_value(encoded[i + 1]);
      const int lo = hex_value(encoded[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    const auto u = static_cast<unsigned char>(c);
    constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
    if (u <= 0x20 || u >= 0x7F || kForbidden.find(c) != std::string_view::npos) return std::nullopt;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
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

  const std::string candidate = trimmed.find("://") != std::string_view::npos
                                    ? std::string(trimmed)
                                    : "http://" + std::string(trimmed);
  const auto parsed = boost::urls::parse_uri(candidate);
  if (!parsed) return format_error();
  const boost::urls::url_view& url = *parsed;
  // This parser ends a port at its first non-digit and takes the rest as a
  // path ("gw:1a" gives port 1, path "a"); after an authority a path must
  // begin with "/", so such a split shows a bad port.
  if (url.has_authority() && !url.encoded_path().empty() && url.encoded_path().front() != '/')
    return format_error();

  const std::string scheme = ascii_lower(sv(url.scheme()));
  std::string host;
  if (url.has_authority()) {
    if (url.host_type() == boost::urls::host_type::name) {
      auto name = domain_of(sv(url.encoded_host()));
      if (!name) return format_error();
      host = std::move(*name);
    } else {
      host = ascii_lower(sv(url.encoded_host()));  // an IP address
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
  out += url.encoded_path().empty() ? std::string_view("/") : sv(url.encoded_path());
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
