/*
 * Decides from the Content-Type header whether a request body may be read as JSON. The parser
 * works on a view that each helper shortens from the front as it consumes text, so the calls must
 * follow the order of the grammar. A malformed parameter rejects the whole value, even when the
 * type itself is JSON.
 */
#include "server/http/media_type.hpp"

#include <string>

#include "core/text/ascii_case.hpp"

namespace halvane::http {

using quarn_core::text::ascii_iequals;

namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

void skip_ows(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Takes the longest run of token characters, possibly none; callers treat an empty result as a
// syntax error.
std::string_view take_token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_tchar(s[n])) ++n;
  const auto t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// A quoted-string; false when it is not closed.
bool skip_quoted(std::string_view& s) {
  // Drops the opening quote, which the caller must have seen at the front.
  s.remove_prefix(1);
  while (!s.empty()) {
    const char c = s.front();
    s.remove_prefix(1);
    if (c == '"') return true;
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    if (c == '\\') {
      if (s.empty()) return false;
      s.remove_prefix(1);
    }
  }
  return false;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  // The length test comes first, since the subtraction would wrap round for a shorter s.
  return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

bool is_json_media_type(std::string_view v) {
  skip_ows(v);
  const auto type = take_token(v);
  if (type.empty() || v.empty() || v.front() != '/') return false;
  v.remove_prefix(1);
  const auto subtype = take_token(v);
  if (!is_token(subtype)) return false;
  // Parameters: *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] )
  for (;;) {
    skip_ows(v);
    if (v.empty()) break;
    if (v.front() != ';') return false;
    v.remove_prefix(1);
    skip_ows(v);
    // Empty parameters are allowed, so "application/json;" and "application/json;;charset=utf-8"
    // both pass.
    if (v.empty() || v.front() == ';') continue;
    if (take_token(v).empty() || v.empty() || v.front() != '=') return false;
    v.remove_prefix(1);
    if (!v.empty() && v.front() == '"') {
      if (!skip_quoted(v)) return false;
    } else if (take_token(v).empty()) {
      return false;
    }
  }
  // Compared only after the parameters have parsed. "application/problem+json" passes by its
  // suffix, while "text/json" fails on the type.
  return ascii_iequals(type, "application") &&
         (ascii_iequals(subtype, "json") || ends_with_ci(subtype, "+json"));
}

std::optional<Response> json_content_type_rejection(const HeaderMap& headers) {
  const auto ct = headers.first("Content-Type");
  if (ct && is_json_media_type(*ct)) return std::nullopt;
  return Response::text(415, std::string(kExpectJsonText));
}

}  // namespace halvane::http
