/*
 * Decodes an index as a whole and judges its entries one at a time, so that one bad entry need not
 * cost the caller the rest.
 */
#include "plugins/registry/index.hpp"

#include <fmt/format.h>

#include "core/record/read.hpp"
#include "core/text/white_space.hpp"
#include "plugins/manifest/validate.hpp"

namespace quarn_plugins::registry {

using quarn_core::ErrorKind;

quarn_core::Result<IndexFile> parse_index(std::string_view bytes) {
  auto index = quarn_core::record::from_text<IndexFile>(bytes);
  if (!index)
    return quarn_core::fail(ErrorKind::invalid_input,
                            fmt::format("清单不是合法的 index.json：{}", index.error().text()));
  // A document without the key has schema 0 and passes.
  if (index->schema > 1)
    return quarn_core::fail(ErrorKind::invalid_input,
                            fmt::format("清单格式版本是 {}，本体只认 1；先升级本体", index->schema));
  return std::move(*index);
}

std::optional<std::string> entry_problem(const IndexEntry& entry) {
  using quarn_core::text::trim;
  if (!manifest::is_valid_plugin_id(entry.id)) return "id 不合规";
  if (trim(entry.name).empty() || trim(entry.version).empty()) return "缺 name / version";
  if (trim(entry.zip_url).empty()) return "缺 zip_url";
  constexpr std::string_view kShaText = "sha256 要是 64 位十六进制";
  if (entry.sha256.size() != 64) return std::string(kShaText);
  // Upper-case digits pass here, but read_download_meta matches lower-case ones only, so a digest
  // must be lowered before it goes into a DownloadMeta.
  for (const char c : entry.sha256) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::string(kShaText);
  }
  // Exactly kMaxZipBytes passes, and so does 0, which is also what a missing size decodes to.
  if (entry.size > kMaxZipBytes) return "压缩包超过 100 MB";
  return std::nullopt;
}

}  // namespace quarn_plugins::registry
