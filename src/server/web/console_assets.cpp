/*
 * Finds an embedded console file by its path with a binary search over the sorted table, after
 * turning any backslashes into slashes.
 */
#include "server/web/console_assets.hpp"

#include <algorithm>
#include <string>

namespace halvane::web {
namespace {

const ConsoleAsset* find_exact(std::span<const ConsoleAsset> entries, std::string_view path) {
  // string_view compares as unsigned bytes, shorter first on a common prefix.
  const auto it =
      std::lower_bound(entries.begin(), entries.end(), path,
                       [](const ConsoleAsset& a, std::string_view p) { return a.path < p; });
  // The search gives the first path not below the one asked for, which may be a different file:
  // "a.js" lands on "a.js.br" when only the twin exists.
  if (it == entries.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace

const ConsoleAsset* AssetTable::get(std::string_view path) const {
  if (path.find('\\') == std::string_view::npos) return find_exact(entries_, path);
  std::string normal(path);
  std::replace(normal.begin(), normal.end(), '\\', '/');
  return find_exact(entries_, normal);
}

}  // namespace halvane::web
