/*
 * Gathers the texts of a tool result and returns the first loopback web address in them. Each
 * occurrence of "http" is a possible start: cut_address finds where the address ends, the URL
 * parser decides whether it is one, and is_loopback tests the parsed host. Testing the parsed host
 * instead of the raw text keeps a name such as "localhost.example.com" from matching.
 */
#include "plugins/registry/local_url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "core/url/web_url.hpp"

namespace quarn_plugins::registry {

namespace {

using quarn_core::url::WebUrl;

// Where an address in running text ends: quotes, brackets and the
// full-width punctuation that Chinese text puts straight after it.
constexpr std::array<char32_t, 11> kStops = {U'"', U'\'', U'(',  U')',  U'<', U'>',
                                             U'`', U'。', U'」', U'）', U'，'};

// The scalar value of the valid sequence at s[i] of length n.
char32_t scalar_at(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The lead byte gives its low bits and each following byte six more. For the bytes E3 80 82 this
  // is 3 << 12, 0 << 6 and 2, which make U+3002, one of the stops.
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3:
      return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
             (b(3) & 0x3Fu);
  }
}

std::string_view cut_address(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = quarn_core::text::utf8_sequence_length(text, i);
    if (n == 0) {  // an invalid byte is no stop; the parser judges it
      ++i;
      continue;
    }
    const char32_t c = scalar_at(text, i, n);
    if (quarn_core::text::is_white_space(c)) break;
    if (std::find(kStops.begin(), kStops.end(), c) != kStops.end()) break;
    i += n;
  }
  std::string_view address = text.substr(0, i);
  while (!address.empty() &&
         (address.back() == ';' || address.back() == ',' || address.back() == '.'))
    address.remove_suffix(1);
  return address;
}

bool is_loopback(const WebUrl& url) {
  switch (url.host_kind) {
    case WebUrl::HostKind::domain:
      return url.host == "localhost";  // the parser lower-cases ASCII domains
    case WebUrl::HostKind::ipv4:
      return (url.ipv4 >> 24) == 127;
    case WebUrl::HostKind::ipv6:
      return url.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    default:
      return false;
  }
}

std::optional<std::string> first_local(std::string_view text) {
  for (std::size_t at = text.find("http"); at != std::string_view::npos;
       at = text.find("http", at + 4)) {
    const std::string_view address = cut_address(text.substr(at));
    const auto url = quarn_core::url::parse_web_url(address);
    if (!url) continue;
    if (url->scheme != "http" && url->scheme != "https") continue;
    if (url->has_credentials() || !is_loopback(*url)) continue;
    return url->href();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> extract_local_url(const quarn_core::json::Value& result) {
  const auto* object = result.if_object();
  if (!object) return std::nullopt;
  std::vector<std::string> candidates;
  if (const auto* content = object->find("content"); content && content->is_array())
    for (const auto& item : content->as_array())
      if (const auto* part = item.if_object())
        if (const auto* text = part->find("text"); text && text->is_string())
          candidates.push_back(text->as_string());
  // In JSON text the closing quote of a string is one of the stops, so an address ends with its
  // value.
  if (const auto* structured = object->find("structuredContent"))
    candidates.push_back(quarn_core::json::to_compact(*structured));
  for (const std::string& candidate : candidates)
    if (auto url = first_local(candidate)) return url;
  return std::nullopt;
}

}  // namespace quarn_plugins::registry
