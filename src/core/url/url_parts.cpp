/*
 * Stateless URL helpers for schemes, hex digits and percent escapes; domain_of undoes escapes
 * through hex_value and then refuses unfit characters, while percent_encode works byte by byte in
 * the other direction.
 */
#include "core/url/url_parts.hpp"

#include <fmt/format.h>

#include "core/text/ascii_case.hpp"

namespace quarn_core::url {

// Compares exactly, so the scheme must already be in lower case: "HTTP" is not found.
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

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that a byte above 7F formats as two hex digits: C3 gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved)
      out.push_back(ch);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::optional<std::string> domain_of(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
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
    // Tested after decoding, so an escape cannot bring in a delimiter: "%2F" becomes "/" and
    // refuses the name, while "a%2Eb" gives "a.b". Decoding happens once: "%2541" yields a "%",
    // which is refused.
    const auto u = static_cast<unsigned char>(c);
    constexpr std::string_view kForbidden = " \"#%/:<>?@[\\]^`{|}";
    if (u <= 0x20 || u >= 0x7F || kForbidden.find(c) != std::string_view::npos) return std::nullopt;
    out.push_back(quarn_core::text::to_ascii_lower(c));
  }
  return out;
}

}  // namespace quarn_core::url
