/*
 * Reads a URL text, alone or relative to a base, into a WebUrl, and writes one back as text.
 * parse_web_url cleans the input, finds the scheme and hands the rest to parse_file,
 * parse_relative or parse_authority, or handles a path without authority itself. They fill one
 * local WebUrl that is returned only on success, so a failed helper may leave it half filled. The
 * scheme must be set before they run, since default ports and file handling are chosen from it.
 * Path, query and fragment are encoded when stored, so href only joins the pieces.
 */
#include "core/url/web_url.hpp"

#include <unicode/uidna.h>

#include <boost/url/ipv6_address.hpp>

#include <fmt/format.h>

#include "core/text/ascii_case.hpp"
#include "core/url/url_parts.hpp"

namespace quarn_core::url {

namespace {

using Kind = WebUrl::HostKind;

// The percent-encode sets of the URL Standard, each a superset of the one
// before it; every byte above 0x7E is in all of them.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// No set contains "%", so escapes already in the input pass through unchanged and are not encoded
// twice: "a%20b c" in a path becomes "a%20b%20c".
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= ']') || c == '|';
  }
  return true;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
}

std::string encoded(std::string_view text, EncodeSet set) {
  std::string out;
  append_encoded(out, text, set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it stays as it is. In a host, forbidden_domain_char then
    // refuses the leftover "%".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool forbidden_host_char(unsigned char c) {
  constexpr std::string_view kForbidden = " #/:<>?@[\\]^|";
  return c == 0 || c == '\t' || c == '\n' || c == '\r' ||
         kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One part of an IPv4 address in any of the forms a browser reads: decimal,
// octal with a leading 0, hexadecimal after 0x. None when it is no number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Reached only by a bare "0x", which reads as 0; a lone "0" keeps radix 10 because the octal
  // branch needs two characters.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    // The cap keeps a long digit string from wrapping round to a small number. It lies above 32
    // bits, the widest last part parse_ipv4 accepts, so a capped value still fails there.
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // refused below anyway
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                  : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A host whose last label is a number is an IPv4 address or nothing.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  // One closing dot is ignored: "1.2.3.4." is judged by its "4". A single empty label is no
  // number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone decide, even where they form no valid number: "1.09" counts as numeric here, then
  // fails in parse_ipv4 because 9 is no octal digit, so the host is refused rather than kept as a
  // name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills all the bytes that the earlier ones leave, 5 - n of them for n parts.
  // "127.1" has two parts, so the 1 may take up to 24 bits, and the result is (127 << 24) + 1, or
  // 127.0.0.1.
  const unsigned rest = static_cast<unsigned>(5 - numbers.size()) * 8;
  if (rest < 64 && numbers.back() >= (std::uint64_t{1} << rest)) return std::nullopt;
  std::uint64_t value = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    value += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(value);
}

std::string ipv4_text(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// The compressed form: the first longest run of two or more zero pieces
// becomes "::", hex in lower case, never an embedded IPv4 form.
std::string ipv6_text(const std::array<std::uint16_t, 8>& p) {
  int best = -1;
  // Starting at 1 makes the strict comparison below skip single zeros and keep the first of
  // equally long runs.
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (p[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && p[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written one ":", so only a run at the start needs
      // both. The loop's own ++i then steps past the last zero: 1,0,0,0,0,0,0,8 prints as
      // "[1::8]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", p[static_cast<std::size_t>(i)]);
    if (i != 7) out.push_back(':');
  }
  return out + "]";
}

// Non-ASCII names, and ASCII ones with a punycode label, go through UTS #46
// with the URL Standard's flags: no hyphen checks, no DNS length checks.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool plain = true;
  for (const char c : domain) plain = plain && static_cast<unsigned char>(c) < 0x80;
  const std::string lower = text::to_ascii_lower(domain);
  if (plain && lower.find("xn--") == std::string::npos) return lower;

  // Opened once, on the first name that needs it, and shared by later calls. If opening fails, the
  // null is kept as well, and such names are refused from then on.
  static UIDNA* const idna = [] {
    UErrorCode ec = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &ec);
    return U_SUCCESS(ec) ? p : nullptr;
  }();
  if (idna == nullptr) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode ec = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                             out.data(), static_cast<int32_t>(out.size()), &info,
                                             &ec);
    // On overflow n holds the length needed, so the second attempt has room; the extra byte leaves
    // space for the terminator.
    if (ec == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(ec)) return std::nullopt;
    // These length, empty-label and hyphen findings do not refuse a name; any other error bit
    // does.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

bool parse_host(std::string_view input, bool special, WebUrl& url) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return false;
    const auto v6 = boost::urls::parse_ipv6_address(input.substr(1, input.size() - 2));
    if (!v6) return false;
    const auto bytes = v6->to_bytes();
    for (std::size_t i = 0; i < 8; ++i)
      url.ipv6[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    url.host_kind = Kind::ipv6;
    url.host = ipv6_text(url.ipv6);
    return true;
  }
  if (!special) {
    for (const char c : input) {
      if (c != '%' && forbidden_host_char(static_cast<unsigned char>(c))) return false;
    }
    url.host = encoded(input, EncodeSet::c0);
    url.host_kind = url.host.empty() ? Kind::empty : Kind::opaque;
    return true;
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii || ascii->empty()) return false;
  for (const char c : *ascii) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return false;
  }
  if (ends_in_number(*ascii)) {
    const auto v4 = parse_ipv4(*ascii);
    if (!v4) return false;
    url.ipv4 = *v4;
    url.host_kind = Kind::ipv4;
    url.host = ipv4_text(*v4);
    return true;
  }
  url.host = std::move(*ascii);
  url.host_kind = Kind::domain;
  return true;
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// "%2e" must be matched in its escaped form because path segments are not decoded: unmatched, it
// would be stored as an ordinary name.
bool is_single_dot(std::string_view s) {
  return s == "." || text::ascii_iequals(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  return s == ".." || text::ascii_iequals(s, ".%2e") || text::ascii_iequals(s, "%2e.") ||
         text::ascii_iequals(s, "%2e%2e");
}

bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

void shorten(WebUrl& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// The path state over `rest` (up to "?" or "#"), appending to url.path.
void parse_path(std::string_view rest, bool special, WebUrl& url) {
  // Each round takes one segment, up to a slash or the end. "a/./b/../c" pushes a, skips ".",
  // pushes b, drops it at ".." and pushes c, leaving a and c.
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < rest.size() && !is_slash(rest[end], special)) ++end;
    const std::string_view segment = rest.substr(start, end - start);
    const bool at_slash = end < rest.size();
    if (is_double_dot(segment)) {
      shorten(url);
      // A dot segment at the very end still names a directory, so an empty segment keeps the
      // closing slash: "a/b/.." gives "/a/".
      if (!at_slash) url.path.emplace_back();
    } else if (is_single_dot(segment)) {
      if (!at_slash) url.path.emplace_back();
    } else {
      url.path.push_back(encoded(segment, EncodeSet::path));
    }
    if (!at_slash) break;
    start = end + 1;
  }
}

// Query and fragment after the path: `rest` starts at "?", "#" or is empty.
void parse_tail(std::string_view rest, bool special, WebUrl& url) {
  if (!rest.empty() && rest.front() == '?') {
    // Only the first "#" ends the query; a "?" after it belongs to the fragment. A bare "?" stores
    // an empty query, which href writes back, unlike an absent one.
    const std::size_t hash = rest.find('#');
    url.query = encoded(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos
                                                                        : hash - 1),
                        special ? EncodeSet::special_query : EncodeSet::query);
    rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  }
  if (!rest.empty() && rest.front() == '#')
    url.fragment = encoded(rest.substr(1), EncodeSet::fragment);
}

std::size_t path_end(std::string_view s) {
  const std::size_t end = s.find_first_of("?#");
  return end == std::string_view::npos ? s.size() : end;
}

// The path from "/" on (or an empty one), then query and fragment.
void parse_path_and_tail(std::string_view rest, bool special, WebUrl& url) {
  const std::size_t end = path_end(rest);
  std::string_view path = rest.substr(0, end);
  if (special) {
    if (!path.empty() && is_slash(path.front(), true)) path.remove_prefix(1);
    parse_path(path, true, url);
  } else if (!path.empty()) {
    if (path.front() == '/') path.remove_prefix(1);
    parse_path(path, false, url);
  }
  parse_tail(rest.substr(end), special, url);
}

// From the authority on: `rest` starts just after the slashes.
bool parse_authority(std::string_view rest, bool special, WebUrl& url) {
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '?' && rest[end] != '#' &&
         !is_slash(rest[end], special))
    ++end;
  std::string_view authority = rest.substr(0, end);
  // The last "@" ends the user info, so "a@b@c" gives the user "a%40b" and the host "c". The first
  // ":" inside it splits off the password, which may hold further colons.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    url.username = encoded(userinfo.substr(0, colon), EncodeSet::userinfo);
    if (colon != std::string_view::npos)
      url.password = encoded(userinfo.substr(colon + 1), EncodeSet::userinfo);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return false;
  }
  // The first ":" outside brackets ends the host.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host = authority.substr(0, colon);
  if (special && host.empty()) return false;
  if (host.empty() && (url.has_credentials() || colon != std::string_view::npos)) return false;
  if (!parse_host(host, special, url)) return false;
  if (colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    if (!digits.empty()) {
      std::uint32_t port = 0;
      for (const char c : digits) {
        if (!is_ascii_digit(c)) return false;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit so that a long number cannot overflow; leading zeros add
        // nothing: "00080" is 80.
        if (port > 65535) return false;
      }
      if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
  }
  parse_path_and_tail(rest.substr(end), special, url);
  return true;
}

bool parse_file(std::string_view rest, const WebUrl* base, WebUrl& url) {
  url.host_kind = Kind::empty;
  if (rest.size() >= 2 && is_slash(rest[0], true) && is_slash(rest[1], true)) {
    rest.remove_prefix(2);
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '?' && rest[end] != '#' && !is_slash(rest[end], true))
      ++end;
    const std::string_view host = rest.substr(0, end);
    if (!host.empty() && !is_drive_letter(host)) {
      if (!parse_host(host, true, url)) return false;
      if (url.host == "localhost") {
        url.host.clear();
        url.host_kind = Kind::empty;
      }
      rest.remove_prefix(end);
    }
    parse_path_and_tail(rest, true, url);
    return true;
  }
  if (base != nullptr && base->scheme == "file" && (rest.empty() || !is_slash(rest[0], true))) {
    url.host = base->host;
    url.host_kind = base->host_kind;
    url.path = base->path;
    if (rest.empty() || rest[0] == '?' || rest[0] == '#') {
      // The base query survives an empty input or a lone fragment; a "?" replaces it. The base
      // path is kept whole here, while other text drops its last segment first.
      url.query = base->query;
      if (!rest.empty() && rest[0] == '?') url.query.reset();
      parse_tail(rest, true, url);
      return true;
    }
    shorten(url);
  }
  parse_path_and_tail(rest, true, url);
  return true;
}

// A scheme-relative, path-relative or query-relative input against `base`.
bool parse_relative(std::string_view rest, const WebUrl& base, WebUrl& url) {
  const bool special = is_special_scheme(url.scheme);
  if (!rest.empty() && is_slash(rest[0], special)) {
    if (rest.size() >= 2 && is_slash(rest[1], special)) {
      rest.remove_prefix(2);
      // Special schemes accept further slashes before the host: "///h" names the host h.
      if (special) {
        while (!rest.empty() && is_slash(rest[0], true)) rest.remove_prefix(1);
      }
      return parse_authority(rest, special, url);
    }
    url.username = base.username;
    url.password = base.password;
    url.host = base.host;
    url.host_kind = base.host_kind;
    url.ipv4 = base.ipv4;
    url.ipv6 = base.ipv6;
    url.port = base.port;
    parse_path_and_tail(rest, special, url);
    return true;
  }
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.host_kind = base.host_kind;
  url.ipv4 = base.ipv4;
  url.ipv6 = base.ipv6;
  url.port = base.port;
  url.path = base.path;
  // The base query is kept only when the input brings neither a path nor a query. The base's
  // fragment is not taken over.
  if (rest.empty() || rest[0] == '#') {
    url.query = base.query;
    parse_tail(rest, special, url);
    return true;
  }
  if (rest[0] == '?') {
    parse_tail(rest, special, url);
    return true;
  }
  // The last segment of the base is replaced, not extended: "c" against "/a/b" gives "/a/c", and
  // "../c" gives "/c".
  shorten(url);
  const std::size_t end = path_end(rest);
  parse_path(rest.substr(0, end), special, url);
  parse_tail(rest.substr(end), special, url);
  return true;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<WebUrl> parse_web_url(std::string_view input, const WebUrl* base) {
  // Leading and trailing C0 controls and spaces go, tabs and line breaks
  // anywhere inside.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // Tabs and line breaks go before any parsing, so one inside a scheme or host joins what stands
  // around it. `s` views this buffer, which must outlive it.
  std::string cleaned;
  cleaned.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  std::string_view s = cleaned;

  WebUrl url;
  std::size_t colon = std::string_view::npos;
  if (!s.empty() && is_ascii_alpha(s[0])) {
    std::size_t i = 1;
    while (i < s.size() && (is_ascii_alpha(s[i]) || is_ascii_digit(s[i]) || s[i] == '+' ||
                            s[i] == '-' || s[i] == '.'))
      ++i;
    if (i < s.size() && s[i] == ':') colon = i;
  }
  if (colon == std::string_view::npos) {
    if (base == nullptr) return std::nullopt;
    // An opaque path has no segments to resolve against, so only a new fragment can be applied to
    // such a base.
    if (base->opaque_path) {
      if (s.empty() || s[0] != '#') return std::nullopt;
      url = *base;
      url.fragment = encoded(s.substr(1), EncodeSet::fragment);
      return url;
    }
    url.scheme = base->scheme;
    if (url.scheme == "file") {
      if (!parse_file(s, base, url)) return std::nullopt;
      return url;
    }
    if (!parse_relative(s, *base, url)) return std::nullopt;
    return url;
  }

  url.scheme = text::to_ascii_lower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  const bool special = is_special_scheme(url.scheme);
  if (url.scheme == "file") {
    if (!parse_file(rest, base, url)) return std::nullopt;
    return url;
  }
  if (special) {
    // "https:x" against an https base is a path relative to it; with a base of another scheme, or
    // none, the same text names the host x.
    if (base != nullptr && base->scheme == url.scheme && !rest.starts_with("//")) {
      if (!parse_relative(rest, *base, url)) return std::nullopt;
      return url;
    }
    while (!rest.empty() && is_slash(rest[0], true)) rest.remove_prefix(1);
    if (!parse_authority(rest, true, url)) return std::nullopt;
    return url;
  }
  if (rest.starts_with("//")) {
    if (!parse_authority(rest.substr(2), false, url)) return std::nullopt;
    return url;
  }
  if (!rest.empty() && rest[0] == '/') {
    parse_path_and_tail(rest, false, url);
    return url;
  }
  // No slash follows the scheme, as in "mailto:a": the text up to "?" or "#" is stored as one
  // piece, without splitting or dot handling.
  url.opaque_path = true;
  const std::size_t end = path_end(rest);
  url.path.push_back(encoded(rest.substr(0, end), EncodeSet::c0));
  parse_tail(rest.substr(end), false, url);
  return url;
}

std::string WebUrl::href() const {
  std::string out = scheme + ":";
  if (has_host()) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += fmt::format(":{}", *port);
  }
  if (opaque_path) {
    out += path.empty() ? std::string() : path.front();
  } else {
    if (!has_host() && path.size() > 1 && path.front().empty()) out += "/.";
    for (const auto& segment : path) out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace quarn_core::url
