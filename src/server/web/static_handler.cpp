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
    if (p[i] != '%' || p.size() - i < 3) {
      out.push_back(p[i]);
      continue;
    }
    const int h = http::hex_value(p[i + 1]);
    const int l = http::hex_value(p[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    out.push_back(static_cast<char>(h * 16 + l));
    i += 2;
  }
  return out;
}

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
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
  return name.substr(dot + 1);
}

http::Response html(const ConsoleAsset& asset) {
  auto r = http::Response::view(200, asset.data, kHtmlType);
  r.headers().add("Cache-Control", std::string(kNoCache));
  return r;
}

http::Response serve(const ConsoleAsset& asset, std::string_view path) {
  if (path.size() >= 5 && path.ends_with(".html")) return html(asset);
  const auto ext = extension_of(last_segment(path));
  return http::Response::view(
      200, asset.data, ext.empty() ? "application/octet-stream" : mime_type_for_extension(ext));
}

}  // namespace

http::Response static_handler(const AssetTable& assets, const http::Request& request) {
  std::string_view raw = request.path();
  while (raw.starts_with('/')) raw.remove_prefix(1);
  auto decoded = decode_path(raw);
  if (!decoded || !quarn_core::text::is_valid_utf8(*decoded) ||
      decoded->find('\\') != std::string::npos || has_dot_dot_segment(*decoded) ||
      http::has_control_character(*decoded)) {
    return http::Response(400);
  }
  std::string path = decoded->empty() ? std::string("index.html") : std::move(*decoded);
  if (const ConsoleAsset* asset = assets.get(path)) return serve(*asset, path);
  if (last_segment(path).find('.') != std::string_view::npos) return http::Response(404);
  if (const ConsoleAsset* index = assets.get("index.html")) return html(*index);
  return http::Response(404);
}

http::Response static_handler(const http::Request& request) {
  return static_handler(ConsoleAssets::table(), request);
}

}  // namespace halvane::web
