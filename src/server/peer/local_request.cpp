/*
 * Decides whether a request comes from this very machine, asking for both a loopback address in
 * the stamped peer header and a loopback name in Host. One entry point answers yes or no; the
 * other also refuses in Windows service mode and returns a message to show. Both need
 * stamp_peer_ip to have run on the same headers, since a request without the stamp counts as
 * remote.
 */
#include "server/peer/local_request.hpp"

#include "core/text/ascii_case.hpp"
#include "core/text/white_space.hpp"
#include "server/peer/peer.hpp"

#include <fmt/format.h>

namespace halvane::peer {

using quarn_core::text::ascii_iequals;

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// 0-255 without leading zeros.
bool is_octet(std::string_view s) {
  // Three digits at most keep the sum below 1000, so the int cannot overflow.
  if (!all_digits(s) || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  int v = 0;
  for (const char c : s) v = v * 10 + (c - '0');
  return v <= 255;
}

bool is_loopback_ipv4(std::string_view s) {
  for (int i = 0; i < 4; ++i) {
    const auto dot = s.find('.');
    const bool last = i == 3;
    // A dot must follow each of the first three parts and none the fourth, so "127.1" and
    // "127.0.0.1.5" both fail.
    if (last != (dot == std::string_view::npos)) return false;
    const auto part = s.substr(0, dot);
    if (!is_octet(part) || (i == 0 && part != "127")) return false;
    if (!last) s.remove_prefix(dot + 1);
  }
  return true;
}

bool is_port_number(std::string_view s) {
  // Five digits reach at most 99999, which fits before the range test; an empty port fails in
  // all_digits.
  if (!all_digits(s) || s.size() > 5) return false;
  unsigned v = 0;
  for (const char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v <= 65535;
}

}  // namespace

bool is_visible_text(std::string_view v) {
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

std::string remote_refusal(std::string_view host) {
  return fmt::format(
      "当前正通过远程地址（{}）访问，为保护安全不能直接修改远程主机上的助手配置；请点击「复制指令」"
      "贴给本机 AI 助手，或在本机桌面版中填入该地址一键接入。",
      host);
}

bool is_loopback_host(std::string_view host) {
  host = quarn_core::text::trim_white_space(host);
  std::string_view name = host;
  std::string_view port;
  bool has_port = false;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in the name, because the last comparison is with "[::1]".
    name = host.substr(0, close + 1);
    const auto after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      has_port = true;
      port = after.substr(1);
    }
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    has_port = true;
  }
  // A colon with nothing after it is refused, unlike no colon at all: has_port tells "localhost:"
  // from "localhost".
  if (has_port && !is_port_number(port)) return false;
  return ascii_iequals(name, "localhost") || name == "[::1]" || is_loopback_ipv4(name);
}

bool is_local_request(const http::HeaderMap& headers) {
  if (is_remote_peer(headers)) return false;
  const auto host = headers.first("Host");
  return host && is_loopback_host(*host);
}

quarn_core::Status local_manage_check(std::string_view run_mode, const http::HeaderMap& headers) {
  using quarn_core::ErrorKind;
  // Tested before the headers are read, so in service mode even a loopback request is refused.
  if (run_mode == kWindowsServiceMode)
    return quarn_core::fail(ErrorKind::forbidden, std::string(kWindowsServiceRefusal));
  auto host = headers.first("Host");
  // An unusable Host is dropped here, so the refusal shows empty parentheses rather than echoing
  // the raw bytes.
  if (host && (host->empty() || !is_visible_text(*host))) host.reset();
  if (!host) return quarn_core::fail(ErrorKind::forbidden, remote_refusal(""));
  if (peer::is_remote_peer(headers) || !is_loopback_host(*host)) {
    return quarn_core::fail(ErrorKind::forbidden, remote_refusal(*host));
  }
  return {};
}

}  // namespace halvane::peer
