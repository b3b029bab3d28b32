/*
 * Looks up a media type by binary search in a constant table keyed by lower-case extension. The
 * key is lowered first, so callers may pass any case, and an extension without an entry gets the
 * generic binary type. The views returned point at string literals and stay valid for the life of
 * the program.
 */
#include "server/web/mime.hpp"

#include "core/text/ascii_case.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace halvane::web {
namespace {

// Sorted by extension (lower case) for binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 42> kTypes{{
    {"aac", "audio/aac"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"eot", "application/vnd.ms-fontobject"},
    {"gif", "image/gif"},
    {"glb", "model/gltf-binary"},
    {"gltf", "model/gltf+json"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"md", "text/markdown"},
    {"mjs", "text/javascript"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml"},
    {"zip", "application/zip"},
}};

// Pairs compare by extension first, so an entry added out of order stops the build instead of
// making lookups miss at run time.
static_assert(std::is_sorted(kTypes.begin(), kTypes.end()));

}  // namespace

std::string_view mime_type_for_extension(std::string_view extension) {
  const std::string key = quarn_core::text::to_ascii_lower(extension);
  const auto it = std::lower_bound(kTypes.begin(), kTypes.end(), key,
                                   [](const auto& e, const std::string& k) { return e.first < k; });
  // The search stops at the first extension not below the key, so equality must still be checked:
  // "jpe" lands on "jpeg" and falls through to the default, while "JPG" is lowered to "jpg" and
  // gives "image/jpeg". A key above "zip" reaches the end, which must not be dereferenced.
  if (it != kTypes.end() && it->first == key) return it->second;
  return "application/octet-stream";
}

}  // namespace halvane::web
