/*
 * Maps a request path to an embedded asset and builds the reply from it. The path is decoded once,
 * checked in its decoded form and looked up; on a miss, a last segment without a dot gets the
 * index page and one with a dot gets 404. A hit goes through `serve`, which picks a compressed
 * twin by Accept-Encoding but takes media type and cache rules from the plain path.
 */
#include "server/web/static_handler.hpp"

#include "core/text/utf8.hpp"
#include "server/http/url_text.hpp"
#include "server/web/mime.hpp"

#include <optional>
#include <string>

namespace halvane::web {
namespace {

// Byte by byte: "%" and two hex digits is one byte; a "%" with fewer than two
// bytes after it stands for itself; a "%" before a non-hex pair fails.
std::optional<std::string> decode_path(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    // Fewer than three bytes left means no full escape, so "%4" at the end is copied as it stands
    // and the reads of `i + 1` and `i + 2` stay in range.
    if (p[i] != '%' || p.size() - i < 3) {
      out.push_back(p[i]);
      continue;
    }
    const int h = http::hex_value(p[i + 1]);
    const int l = http::hex_value(p[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, "A". The output is not decoded again: "%2541" becomes "%41" and
    // stays so.
    out.push_back(static_cast<char>(h * 16 + l));
    i += 2;
  }
  return out;
}

// Compares whole segments, so "a/../b" is caught and "a..b" is not. When no slash is left,
// `substr(0, npos)` is the rest of the path, so the last segment is tested before the loop ends.
bool has_dot_dot_segment(std::string_view p) {
  for (;;) {
    const auto slash = p.find('/');
    if (p.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    p.remove_prefix(slash + 1);
  }
}

std::string_view last_segment(std::string_view p) {
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string_view extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  // A leading dot starts a name, not an extension, so ".env" has none. In ".." the last dot is at
  // 1, hence its own test.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
  return name.substr(dot + 1);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the Accept-Encoding fields name `coding` (or "*") with a weight
// above zero; an explicit entry for the coding wins over "*".
bool accepts_encoding(const http::HeaderMap& headers, std::string_view coding) {
  // The "*" weight is only remembered, since an explicit entry may still follow in a later item or
  // field. With "*, gzip;q=0" gzip is refused and br accepted; without any matching entry the
  // answer is false.
  std::optional<bool> star;
  for (std::string_view field : headers.all("Accept-Encoding")) {
    while (!field.empty()) {
      const auto comma = field.find(',');
      std::string_view item = field.substr(0, comma);
      field = comma == std::string_view::npos ? std::string_view{} : field.substr(comma + 1);
      const auto semi = item.find(';');
      const std::string_view name = trim(item.substr(0, semi));
      bool weighted = true;
      if (semi != std::string_view::npos) {
        std::string_view q = trim(item.substr(semi + 1));
        if (q.size() >= 2 && (q[0] == 'q' || q[0] == 'Q') && q[1] == '=') {
          q = trim(q.substr(2));
          // The weight is not parsed as a number: a character other than "0" and "." makes it
          // count as above zero, so "0.000" refuses and "0.5" accepts.
          weighted = q.find_first_not_of("0.") != std::string_view::npos;
        }
      }
      if (ascii_iequal(name, coding)) return weighted;
      if (name == "*") star = weighted;
    }
  }
  return star.value_or(false);
}

// Bundler output directly under assets/ carries a content hash in its name
// ("main-Dhh5aHhm.js"): such a name never changes meaning, so browsers may
// keep it for a year without asking again.
bool hashed_name(std::string_view path) {
  if (!path.starts_with("assets/")) return false;
  const std::string_view name = path.substr(7);
  if (name.find('/') != std::string_view::npos) return false;
  const auto dot = name.rfind('.');
  // The eight hash characters sit just before the last dot, with a dash before them and at least
  // one character before that, hence the minimum of 10. In "main-Dhh5aHhm.js" the dot is at 13,
  // the dash at 4 and the hash at 5 to 12. "main-Dhh5aHhm.js.map" has its last dot at 16 and an
  // "h" at 7, so it does not count as hashed.
  if (dot == std::string_view::npos || dot < 10 || name[dot - 9] != '-') return false;
  for (const char c : name.substr(dot - 8, 8)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

http::Response html(const ConsoleAsset& asset) {
  auto r = http::Response::view(200, asset.data, kHtmlType);
  r.headers().add("Cache-Control", std::string(kNoCache));
  return r;
}

// Compressed twins ("<path>.br", "<path>.gz") are made at build time; the
// best one the browser takes is sent in place of the file.
struct Encoded {
  const ConsoleAsset* asset;
  std::string_view coding;  // empty: the file itself
  bool has_twin;
};

// The order of `kTwins` is the preference: br wins over gzip whenever both are accepted, whatever
// their weights say.
Encoded pick_encoding(const AssetTable& assets, const ConsoleAsset& plain, const std::string& path,
                      const http::HeaderMap& headers) {
  static constexpr std::pair<std::string_view, std::string_view> kTwins[] = {{".br", "br"},
                                                                            {".gz", "gzip"}};
  Encoded out{&plain, {}, false};
  for (const auto& [suffix, coding] : kTwins) {
    const ConsoleAsset* twin = assets.get(path + std::string(suffix));
    if (twin == nullptr) continue;
    // Set even if the browser refuses this twin, because the choice depended on Accept-Encoding
    // all the same and caches must learn that through Vary.
    out.has_twin = true;
    if (out.coding.empty() && accepts_encoding(headers, coding)) {
      out.asset = twin;
      out.coding = coding;
    }
  }
  return out;
}

http::Response serve(const AssetTable& assets, const ConsoleAsset& asset, const std::string& path,
                     const http::HeaderMap& headers) {
  const Encoded enc = pick_encoding(assets, asset, path, headers);
  const bool page = path.size() >= 5 && path.ends_with(".html");
  // Taken from the plain path, not the twin's: "x.js.br" is still sent as JavaScript, with the
  // compression told by Content-Encoding alone.
  const auto ext = extension_of(last_segment(path));
  auto r = page ? html(*enc.asset)
                : http::Response::view(200, enc.asset->data,
                                       ext.empty() ? "application/octet-stream"
                                                   : mime_type_for_extension(ext));
  // `html` has already added a Cache-Control for pages, so `!page` keeps a hashed page name from
  // getting a second, contradicting one.
  if (!page && hashed_name(path)) r.headers().add_view("Cache-Control", kImmutable);
  if (!enc.coding.empty()) r.headers().add_view("Content-Encoding", enc.coding);
  if (enc.has_twin) r.headers().add_view("Vary", "Accept-Encoding");
  return r;
}

}  // namespace

http::Response static_handler(const AssetTable& assets, const http::Request& request) {
  std::string_view raw = request.path();
  while (raw.starts_with('/')) raw.remove_prefix(1);
  auto decoded = decode_path(raw);
  // These checks need the decoded text, where "%2e%2e" has become "..". Backslashes are refused
  // here because `AssetTable::get` would turn them into slashes, making segments the ".." test
  // never saw.
  if (!decoded || !quarn_core::text::is_valid_utf8(*decoded) ||
      decoded->find('\\') != std::string::npos || has_dot_dot_segment(*decoded) ||
      http::has_control_character(*decoded)) {
    return http::Response(400);
  }
  std::string path = decoded->empty() ? std::string("index.html") : std::move(*decoded);
  if (const ConsoleAsset* asset = assets.get(path)) return serve(assets, *asset, path, request.headers());
  // A dot marks a request for a file, so a missing "app.js" gets 404 rather than a page in its
  // place; "settings/users" goes on to the index. The exact lookup comes first, so files without a
  // dot are still found.
  if (last_segment(path).find('.') != std::string_view::npos) return http::Response(404);
  if (const ConsoleAsset* index = assets.get("index.html")) {
    // The index's own name is passed instead of the requested path, so that its twins are found
    // and it gets the page type and cache header.
    return serve(assets, *index, "index.html", request.headers());
  }
  return http::Response(404);
}

http::Response static_handler(const http::Request& request) {
  return static_handler(ConsoleAssets::table(), request);
}

}  // namespace halvane::web
