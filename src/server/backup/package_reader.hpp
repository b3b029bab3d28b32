#pragma once
// Reading a project package that comes in (an upload, a received push, a
// stored backup to restore): every entry is checked before anything of it is
// used, and the project files come back only when each one matches the
// manifest. Nothing is written; "data/" entries are never decompressed.
// Blocking CPU and file work: asynchronous callers run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "server/backup/manifest.hpp"
#include "server/backup/project_file_set.hpp"

namespace halvane::backup {

struct OpenedPackage {
  Manifest manifest{};
  ProjectFiles files{};              // path below "project/" → bytes
  std::vector<std::string> ignored;  // other entries, "\" read as "/", in archive order
};

// What one package may hold. The program always uses the defaults; tests
// shrink them to reach each boundary through the same code.
struct PackageLimits {
  std::uint64_t entries = 20'000;
  std::uint64_t project_bytes = 268'435'456;  // declared sizes of the project entries together
  std::uint64_t manifest_bytes = 4'194'304;   // read of "manifest.json"; the rest stays unread
};

// Checks the package held in `bytes` and returns its manifest and project
// files, or the first refusal: the zip layer's errors, too many entries, a
// symbolic link, an unsafe name, an oversized or mis-declared project entry,
// a missing, unparsable or foreign manifest, a file missing from the
// package, one whose digest differs, or one the manifest does not list.
[[nodiscard]] quarn_core::Result<OpenedPackage> open_package(std::string_view bytes);

// The same within other limits.
[[nodiscard]] quarn_core::Result<OpenedPackage> open_package_within(std::string_view bytes,
                                                                    const PackageLimits& limits);

// The same checks, limits and messages for a package file open for reading,
// read in place rather than loaded whole. Takes the descriptor over and
// closes it in every outcome.
[[nodiscard]] quarn_core::Result<OpenedPackage> open_package_file(int fd,
                                                                  const PackageLimits& limits = {});

// Only the manifest of a package file, unchecked beyond parsing: for the
// backup store and the status. Fails with "打开 {} 失败", "不是有效的 zip
// 工程包" or "工程包里缺少 manifest.json" over the underlying error, or with
// "manifest.json 解析失败" over the reader's.
[[nodiscard]] quarn_core::Result<Manifest> read_manifest(const std::filesystem::path& package);

// The manifest's listed project files by their path below "project/", in
// byte order; of two listings of one path the later counts.
using ListedEntries = std::map<std::string, ManifestFile, std::less<>>;

[[nodiscard]] ListedEntries project_entries(const std::vector<ManifestFile>& files);

}  // namespace halvane::backup
