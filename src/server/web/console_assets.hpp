#pragma once
// The console's files compiled into the program: a constant table sorted by path
// bytes, generated at build time from the console's output folder.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace halvane::web {

struct ConsoleAsset {
  // Relative to the output folder, "/"-separated, no leading "/".
  std::string_view path;
  std::span<const unsigned char> data;
  std::array<unsigned char, 32> sha256;
  // Seconds since 1970-01-01 UTC, when the file system gave them at build time.
  std::optional<std::uint64_t> last_modified;
  std::optional<std::uint64_t> created;
};

// A view of generated entries, sorted by `path` as byte strings.
class AssetTable {
 public:
  constexpr explicit AssetTable(std::span<const ConsoleAsset> entries) : entries_(entries) {}

  // Every "\" becomes "/", nothing else changes; exact match only.
  [[nodiscard]] const ConsoleAsset* get(std::string_view path) const;
  [[nodiscard]] std::span<const ConsoleAsset> entries() const { return entries_; }

 private:
  std::span<const ConsoleAsset> entries_;
};

// Generated from the console's output folder.
extern const AssetTable console_asset_table;

struct ConsoleAssets {
  [[nodiscard]] static const ConsoleAsset* get(std::string_view path) {
    return console_asset_table.get(path);
  }
  [[nodiscard]] static const AssetTable& table() { return console_asset_table; }
};

}  // namespace halvane::web
