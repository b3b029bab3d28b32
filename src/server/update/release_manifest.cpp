/*
 * Turns manifest bytes into a ReleaseManifest or refuses them with invalid_input. Decoding comes
 * first, then the schema, version and digest checks in that order, so the first failure decides
 * the message.
 */
#include "server/update/release_manifest.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/record/read.hpp"
#include "core/text/white_space.hpp"

namespace halvane::update {

namespace {

using quarn_core::ErrorKind;

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

quarn_core::Result<ReleaseManifest> read_release_manifest(std::string_view bytes) {
  auto decoded = quarn_core::record::from_text<ReleaseManifest>(bytes);
  if (!decoded)
    return quarn_core::fail(ErrorKind::invalid_input,
                            fmt::format("发版清单格式不对：{}", decoded.error().text()));
  ReleaseManifest manifest = std::move(*decoded);
  // Only a newer schema is refused; a manifest without the field decodes as 0 and passes.
  if (manifest.schema > kManifestSchema)
    return quarn_core::fail(
        ErrorKind::invalid_input,
        fmt::format("发版清单格式版本是 {}，这一版只认 1；请手动下载新版安装", manifest.schema));
  if (quarn_core::text::trim(manifest.version).empty())
    return quarn_core::fail(ErrorKind::invalid_input, "发版清单缺版本号");
  // One bad digest refuses the whole manifest, even under another platform's key; an empty map
  // passes.
  for (const auto& [key, package] : manifest.platforms)
    if (!is_hex_digest(package.sha256))
      return quarn_core::fail(ErrorKind::invalid_input,
                              fmt::format("发版清单里 {} 的 sha256 不对", key));
  return manifest;
}

}  // namespace halvane::update
