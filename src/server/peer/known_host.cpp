/*
 * Refuses requests whose Host is neither an IP literal nor a name of this machine. The Host value
 * is split into host and port, tried as an address, then compared with localhost and last with the
 * machine's own name. That order keeps the name callback from running unless the earlier steps
 * leave the question open.
 */
#include "server/peer/known_host.hpp"

#include "core/text/ascii_case.hpp"
#include "server/http/error_body.hpp"
#include "server/peer/ip_address.hpp"

#include <unistd.h>

#include <array>
#include <climits>

namespace halvane::peer {

using quarn_core::text::ascii_iequals;

namespace {

constexpr std::string_view kLocalSuffix = ".local";

bool looks_like_port(std::string_view s) {
  // An empty string passes, so "localhost:" is accepted with nothing after its colon.
  if (s.size() > 5) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string_view without_suffix(std::string_view name, std::string_view suffix) {
  // The name must be longer than the suffix, so ".local" alone stays whole instead of becoming
  // empty.
  if (name.size() > suffix.size() &&
      ascii_iequals(name.substr(name.size() - suffix.size()), suffix)) {
    name.remove_suffix(suffix.size());
  }
  return name;
}

// The host part of a Host value, none when the port is not one.
std::optional<std::string_view> host_part(std::string_view host, bool& bracketed) {
  bracketed = host.starts_with('[');
  std::string_view rest;
  if (bracketed) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
  } else {
    // The first colon splits, so a bare "::1" leaves "::1" as the rest, whose tail ":1" is no
    // port, and the value is refused.
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      rest = host.substr(colon);
      host = host.substr(0, colon);
    }
  }
  if (!rest.empty() && (rest.front() != ':' || !looks_like_port(rest.substr(1))))
    return std::nullopt;
  return host;
}

// A named Host is asked for the machine's name only when it is not localhost.
bool is_known(std::string_view host, const MachineName& machine) {
  bool bracketed = false;
  const auto part = host_part(host, bracketed);
  if (!part || part->empty()) return false;
  if (const auto ip = IpAddress::parse(*part)) return ip->v6 == bracketed;
  if (bracketed) return false;
  std::string_view name = *part;
  // The dot goes before the suffix is compared: "PLC7.local." becomes "PLC7.local", then "PLC7",
  // and matches a machine named "plc7".
  if (name.ends_with('.')) name.remove_suffix(1);
  if (ascii_iequals(name, "localhost")) return true;
  if (!machine) return false;
  const std::string own = machine();
  const std::string_view base = without_suffix(own, kLocalSuffix);
  return !base.empty() && ascii_iequals(without_suffix(name, kLocalSuffix), base);
}

}  // namespace

std::string system_host_name() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  // The last byte is kept out of the call and stays zero, so the text is terminated even if the
  // name fills the rest.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return buf.data();
}

bool is_known_host(std::string_view host, std::string_view machine) {
  return is_known(host, [machine] { return std::string(machine); });
}

std::optional<http::Response> unknown_host_refusal(const http::Request& request,
                                                   const MachineName& machine) {
  const auto host = request.headers().first("Host");
  if (!host || is_known(*host, machine)) return std::nullopt;
  return http::error_reply(quarn_core::Error(quarn_core::ErrorKind::forbidden,
                                            "拒绝未知主机名的请求：" + std::string(*host)));
}

}  // namespace halvane::peer
