#include "server/backup/package_reader.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "core/record/read.hpp"
#include "core/text/utf8.hpp"
#include "server/backup/package_paths.hpp"
#include "server/backup/package_writer.hpp"
#include "server/os/os_error.hpp"
#include "server/text/path_text.hpp"

namespace halvane::backup {

namespace {

using quarn_core::Error;
using quarn_core::ErrorKind;

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kProjectPrefix = "project/";
constexpr std::string_view kDataPrefix = "data/";
constexpr std::uint32_t kSymlinkBits = 0120000U;
constexpr std::size_t kReadChunk = 64 * 1024;

struct ZipDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

Error refused(std::string message) { return Error(ErrorKind::invalid_input, std::move(message)); }

Error zip_error_of(zip_error_t* error) { return Error(zip_error_strerror(error)); }

Error not_a_package(zip_error_t* error) {
  return zip_error_of(error).context(ErrorKind::invalid_input, "不是有效的 zip 工程包");
}

// Up to `limit` bytes of an open entry, the buffer reserved at `reserve`.
quarn_core::Result<std::string> read_at_most(zip_file_t* f, std::uint64_t limit,
                                             std::uint64_t reserve) {
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min(reserve, limit)));
  std::uint64_t left = limit;
  std::string chunk;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadChunk));
    const std::size_t at = out.size();
    out.resize(at + want);
    const zip_int64_t n = zip_fread(f, out.data() + at, want);
    if (n < 0) return std::unexpected(Error(zip_file_strerror(f)));
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
    left -= static_cast<std::uint64_t>(n);
  }
  return out;
}

quarn_core::Result<Manifest> manifest_from(zip_file_t* f, std::uint64_t cap) {
  auto bytes = read_at_most(f, cap, 0);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!quarn_core::text::is_valid_utf8(*bytes))
    return std::unexpected(Error(ErrorKind::invalid_input, "stream did not contain valid UTF-8"));
  auto manifest = quarn_core::record::from_text<Manifest>(*bytes);
  if (!manifest)
    return std::unexpected(
        manifest.error().to_error().context(ErrorKind::invalid_input, "manifest.json 解析失败"));
  return std::move(*manifest);
}

std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8);
}
std::uint64_t le32(std::string_view b, std::size_t at) {
  return le16(b, at) | (static_cast<std::uint64_t>(le16(b, at + 2)) << 16);
}
std::uint64_t le64(std::string_view b, std::size_t at) {
  return le32(b, at) | (le32(b, at + 4) << 32);
}

// The entry names exactly as the central directory stores them. libzip hands
// names out as C strings with any NUL turned into a blank, which would hide
// the NUL the name check refuses, so the directory that libzip has already
// accepted is walked again here for the raw bytes. Nothing when the walk does
// not find `count` entries where libzip found them.
std::optional<std::vector<std::string_view>> stored_names(std::string_view b, std::uint64_t count) {
  constexpr std::size_t kEndRecord = 22;
  constexpr std::size_t kMaxComment = 65'535;
  if (b.size() < kEndRecord) return std::nullopt;
  std::size_t end = std::string_view::npos;
  const std::size_t lowest =
      b.size() > kEndRecord + kMaxComment ? b.size() - kEndRecord - kMaxComment : 0;
  for (std::size_t at = b.size() - kEndRecord + 1; at-- > lowest;) {
    if (b.compare(at, 4, "PK\x05\x06") == 0) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return std::nullopt;
  std::uint64_t offset = le32(b, end + 16);
  std::uint64_t entries = le16(b, end + 10);
  // A ZIP64 end record, found through its locator just before the end record.
  if (end >= 20 && b.compare(end - 20, 4, "PK\x06\x07") == 0) {
    const std::uint64_t z = le64(b, end - 20 + 8);
    if (z > b.size() || b.size() - z < 56 || b.compare(z, 4, "PK\x06\x06") != 0)
      return std::nullopt;
    entries = le64(b, z + 32);
    offset = le64(b, z + 48);
  }
  if (entries != count) return std::nullopt;
  std::vector<std::string_view> names;
  names.reserve(static_cast<std::size_t>(count));
  std::uint64_t at = offset;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at > b.size() || b.size() - at < 46 || b.compare(at, 4, "PK\x01\x02") != 0)
      return std::nullopt;
    const std::uint64_t name_len = le16(b, at + 28);
    const std::uint64_t rest = name_len + le16(b, at + 30) + le16(b, at + 32);
    if (b.size() - at - 46 < rest) return std::nullopt;
    names.push_back(b.substr(at + 46, name_len));
    at += 46 + rest;
  }
  return names;
}

bool unsafe_name(std::string_view name) {
  return name.starts_with('/') || name.starts_with('\\') || name.find("..") != name.npos ||
         name.find(':') != name.npos || name.find('\0') != name.npos;
}

bool is_symlink(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  // Only Unix entries carry a mode; DOS and Windows attributes never make a link.
  if (opsys != ZIP_OPSYS_UNIX) return false;
  return ((attributes >> 16) & kSymlinkBits) == kSymlinkBits;
}

// Adds without wrapping: a sum that would pass the top stays at the top.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The checks of the manifest against the files read, after the loop.
quarn_core::Status check_listing(const Manifest& manifest, const ProjectFiles& files) {
  if (manifest.format != kPackageFormat)
    return std::unexpected(refused(fmt::format("工程包格式「{}」不认识", manifest.format)));
  if (manifest.format_version > kPackageFormatVersion)
    return std::unexpected(
        refused(fmt::format("工程包格式版本 {} 比当前程序支持的 {} 新，请先升级程序",
                            manifest.format_version, kPackageFormatVersion)));
  const ListedEntries listed = project_entries(manifest.files);
  // Listed paths are only compared with what the archive holds, never joined
  // to a folder.
  for (const auto& [path, entry] : listed) {
    const auto file = files.find(path);
    if (file == files.end())
      return std::unexpected(
          refused(fmt::format("清单里列了 project/{}，但包里没有这个文件", path)));
    if (sha256_hex(file->second) != entry.sha256)
      return std::unexpected(
          refused(fmt::format("project/{} 校验和不对，包可能损坏或被改过", path)));
  }
  for (const auto& [path, bytes] : files) {
    if (!listed.contains(path))
      return std::unexpected(
          refused(fmt::format("包里的 project/{} 不在清单里，包可能被改过", path)));
  }
  return {};
}

}  // namespace

quarn_core::Result<OpenedPackage> open_package(std::string_view bytes) {
  return open_package_within(bytes, PackageLimits{});
}

quarn_core::Result<OpenedPackage> open_package_within(std::string_view bytes,
                                                      const PackageLimits& limits) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (src == nullptr) {
    Error failure = not_a_package(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  ZipArchive za(zip_open_from_source(src, ZIP_RDONLY, &error));
  if (!za) {
    zip_source_free(src);
    Error failure = not_a_package(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);

  const auto count =
      static_cast<std::uint64_t>(std::max<zip_int64_t>(zip_get_num_entries(za.get(), 0), 0));
  if (count > limits.entries)
    return std::unexpected(refused(fmt::format("工程包条目过多（{} 个），拒绝导入", count)));
  const auto raw_names = stored_names(bytes, count);

  std::optional<Manifest> manifest;
  OpenedPackage out;
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < count; ++i) {
    ZipFile f(zip_fopen_index(za.get(), i, 0));
    if (!f) return std::unexpected(Error(ErrorKind::invalid_input, zip_strerror(za.get())));

    std::string_view stored;
    if (raw_names) {
      stored = (*raw_names)[static_cast<std::size_t>(i)];
    } else {
      const char* name = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
      if (name == nullptr)
        return std::unexpected(Error(ErrorKind::invalid_input, zip_strerror(za.get())));
      stored = name;
    }
    if (is_symlink(za.get(), i))
      return std::unexpected(refused(fmt::format("工程包里有符号链接（{}），拒绝导入",
                                                 quarn_core::text::to_utf8_lossy(stored))));
    if (unsafe_name(stored))
      return std::unexpected(refused(fmt::format("工程包里有不安全的路径（{}），拒绝导入",
                                                 quarn_core::text::to_utf8_lossy(stored))));
    if (stored.ends_with('/') || stored.ends_with('\\')) continue;
    std::string name(stored);
    std::replace(name.begin(), name.end(), '\\', '/');

    if (name == kManifestName) {
      auto read = manifest_from(f.get(), limits.manifest_bytes);
      if (!read) return std::unexpected(std::move(read.error()));
      manifest = std::move(*read);
      continue;
    }
    if (name.starts_with(kDataPrefix)) continue;
    const std::string_view rest =
        std::string_view(name).substr(name.starts_with(kProjectPrefix) ? kProjectPrefix.size() : 0);
    if (!name.starts_with(kProjectPrefix) || !is_project_file(rest)) {
      out.ignored.push_back(quarn_core::text::to_utf8_lossy(name));
      continue;
    }

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), i, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0)
      return std::unexpected(Error(ErrorKind::invalid_input, zip_strerror(za.get())));
    const std::uint64_t declared = st.size;
    total = saturating_add(total, declared);
    if (total > limits.project_bytes)
      return std::unexpected(refused(
          fmt::format("工程配置部分超过 {} MB，拒绝导入", limits.project_bytes / (1024 * 1024))));
    // One byte past the declared size shows an entry longer than declared
    // without inflating the rest of it.
    auto content = read_at_most(f.get(), declared + 1, declared);
    if (!content) return std::unexpected(std::move(content.error()));
    if (content->size() != declared)
      return std::unexpected(refused(fmt::format("{} 实际大小和声明不一致，拒绝导入", name)));
    out.files.insert_or_assign(std::string(rest), std::move(*content));
  }

  if (!manifest)
    return std::unexpected(refused("工程包里缺少 manifest.json，不是本系统导出的工程包"));
  if (auto st = check_listing(*manifest, out.files); !st)
    return std::unexpected(std::move(st.error()));
  out.manifest = std::move(*manifest);
  return out;
}

quarn_core::Result<Manifest> read_manifest(const std::filesystem::path& package) {
  const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(os::error(fmt::format("打开 {} 失败", text::path_text(package)), errno));
  int code = 0;
  ZipArchive za(zip_fdopen(fd, ZIP_RDONLY, &code));
  if (!za) {
    ::close(fd);  // zip_fdopen keeps the descriptor only when it succeeds
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Error failure = not_a_package(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  const zip_int64_t index = zip_name_locate(za.get(), kManifestName.data(), ZIP_FL_ENC_RAW);
  ZipFile f(index < 0 ? nullptr : zip_fopen_index(za.get(), static_cast<zip_uint64_t>(index), 0));
  if (!f)
    return std::unexpected(Error(zip_strerror(za.get())).context("工程包里缺少 manifest.json"));
  return manifest_from(f.get(), PackageLimits{}.manifest_bytes);
}

ListedEntries project_entries(const std::vector<ManifestFile>& files) {
  ListedEntries out;
  for (const ManifestFile& file : files) {
    const std::string_view path = file.path;
    if (!path.starts_with(kProjectPrefix)) continue;
    const std::string_view rest = path.substr(kProjectPrefix.size());
    if (!is_project_file(rest)) continue;
    out.insert_or_assign(std::string(rest), file);
  }
  return out;
}

}  // namespace halvane::backup
