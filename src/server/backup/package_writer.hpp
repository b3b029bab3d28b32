#pragma once
// Writing a project package: the manifest, the project files under
// "project/" and optional database copies under "data/", built under a
// temporary name beside the target and renamed onto it only when complete
// and synced. Blocking (files, deflate, hashing): asynchronous callers run it
// on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/words.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "server/backup/manifest.hpp"
#include "server/backup/project_file_set.hpp"

namespace halvane::backup {

// SHA-256 as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// A DOS date and time as zip headers hold them.
struct DosDateTime {
  std::uint16_t time = 0;  // hours, minutes, seconds / 2
  std::uint16_t date = 0;  // years since 1980, month, day

  friend bool operator==(const DosDateTime&, const DosDateTime&) = default;
};

// The year held within 1980..2107; a date or time out of range is
// 1980-01-01 00:00:00.
[[nodiscard]] DosDateTime dos_date_time(const quarn_core::LocalTime& t) noexcept;

// The settings every entry gets: deflate at level 6, mode 0644, the time of
// the moment the entry is added, and whether the entry may need ZIP64 sizes.
struct ZipEntryOptions {
  DosDateTime modified{};
  bool large_file = false;
};

[[nodiscard]] ZipEntryOptions zip_time_now(bool large_file,
                                           const quarn_core::Clock& clock = quarn_core::system_clock());

// Sizes of 2 GiB and above need ZIP64 size fields.
[[nodiscard]] constexpr bool needs_large_file(std::uint64_t size) noexcept {
  return size > 2'147'483'647ULL;
}

// A database copy: its entry name ("data/…") and the file holding it.
struct PackageDataEntry {
  std::string name;
  std::filesystem::path path;
};

// What tests put in; the program passes none.
struct PackageWriteHooks {
  const quarn_core::Clock* clock = nullptr;  // the system clock when null
  std::function<void()> after_digests;      // runs once the manifest is complete
  std::function<void(const std::filesystem::path&)> temp_created;  // the temporary file exists
};

// Writes the package at `target` and returns its manifest. Folder creation
// fails with "创建备份目录失败：{}", the temporary file with "创建 {} 失败", the
// final rename with "保存 {} 失败"; the zip layer's and the system's errors
// come unchanged. On failure no temporary file stays and `target` is as it was.
[[nodiscard]] quarn_core::Result<Manifest> write_package(
    const std::filesystem::path& target, quarn_core::backup::BackupKind kind,
    const ProjectFiles& files, const ProjectSummary& summary,
    const std::vector<PackageDataEntry>& data, const PackageWriteHooks& hooks = {});

// The same with the screen a delete is about to remove named in the manifest.
[[nodiscard]] quarn_core::Result<Manifest> write_package(
    const std::filesystem::path& target, quarn_core::backup::BackupKind kind,
    const ProjectFiles& files, const ProjectSummary& summary,
    const std::vector<PackageDataEntry>& data, const std::optional<DeletedScreen>& deleted_screen,
    const PackageWriteHooks& hooks = {});

// A project file as the writer takes it: its bytes, or the entry of an
// earlier package written from the same bytes, copied as it is stored there
// (no reading of the file, no deflate). Its size and digest either way.
struct PackedFile {
  std::string_view path;   // below "project/"
  std::string_view bytes;  // unused when copied
  std::uint64_t size = 0;
  std::string_view sha256;
  std::optional<std::uint64_t> earlier_index;  // the entry's index in the earlier package
};

// A package written from packed files: its manifest and the index of each
// file's entry in it, in the order of the files given.
struct WrittenPackage {
  Manifest manifest;
  std::vector<std::uint64_t> indices;
};

// Writes the package at `target` as write_package does. With `earlier` the
// archive is written here rather than by libzip, in one write: the files
// with an earlier index get that package's stored bytes and checksum, the
// others are deflated anew, with the names, stamps and modes libzip gives.
// `earlier` must have the shape this writer gives packages (one disk, no
// comment, no ZIP64 records or central sizes, nothing encrypted, no data
// descriptors) and hold the copied files deflated under their names with
// their sizes; a read failure or another shape of it, or a package that
// would need ZIP64 fields, fails the write, and the caller packs from the
// files instead (where libzip writes the package).
[[nodiscard]] quarn_core::Result<WrittenPackage> write_packed_files(
    const std::filesystem::path& target, quarn_core::backup::BackupKind kind,
    const std::vector<PackedFile>& files, const ProjectSummary& summary,
    const std::optional<DeletedScreen>& deleted_screen,
    const std::optional<std::filesystem::path>& earlier, const PackageWriteHooks& hooks = {});

}  // namespace halvane::backup
