/*
 * Reads project packages: an archive in memory or behind a descriptor becomes a manifest plus a
 * map of project files, or an error. Both kinds of input are wrapped in a ByteSource and meet in
 * open_from, which walks the entries once, refusing bad names, links and sizes as it goes, and
 * keeps contents in memory without writing to disk. The manifest is compared with those files
 * after the walk, since it may stand at any position. read_manifest takes a shorter path that
 * parses one entry and leaves the others unchecked.
 */
#include "server/backup/package_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "core/fs/zip_names.hpp"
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
  // Ends at `limit` or at the end of the entry, whichever comes first, and reports neither as an
  // error; a caller that must tell them apart asks for one byte more than it expects.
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

// Where the package's bytes are: a buffer, or a file read in place. Both
// give libzip one source and give the central directory's raw bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // A new libzip source over the bytes; null with `error` set on failure.
  [[nodiscard]] virtual zip_source_t* zip_source(zip_error_t* error) = 0;
  [[nodiscard]] virtual std::uint64_t size() const = 0;
  // `length` bytes from `offset`; nothing when they cannot all be read.
  [[nodiscard]] virtual std::optional<std::string> read_at(std::uint64_t offset,
                                                           std::uint64_t length) const = 0;
};

class BufferSource final : public ByteSource {
 public:
  explicit BufferSource(std::string_view bytes) : bytes_(bytes) {}
  zip_source_t* zip_source(zip_error_t* error) override {
    return zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, error);
  }
  std::uint64_t size() const override { return bytes_.size(); }
  std::optional<std::string> read_at(std::uint64_t offset, std::uint64_t length) const override {
    // Comparing by subtraction avoids a wrapping offset + length: with 100 bytes, offset 90 and
    // length 20, the 10 bytes left are fewer than 20 and nothing is returned.
    if (offset > bytes_.size() || bytes_.size() - offset < length) return std::nullopt;
    return std::string(bytes_.substr(static_cast<std::size_t>(offset),
                                     static_cast<std::size_t>(length)));
  }

 private:
  std::string_view bytes_;
};

// Owns the descriptor until libzip's source takes the stream over.
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override {
    // Once `stream_` is set, the descriptor belongs to the stream, and closing it here too would
    // be a double close.
    if (stream_ == nullptr && fd_ >= 0) ::close(fd_);
  }
  zip_source_t* zip_source(zip_error_t* error) override {
    stream_ = ::fdopen(fd_, "rb");
    if (stream_ == nullptr) {
      zip_error_set(error, ZIP_ER_OPEN, errno);
      return nullptr;
    }
    // The source closes the stream when it is freed, with or without an archive.
    zip_source_t* src = zip_source_filep_create(stream_, 0, -1, error);
    if (src == nullptr) {
      // No source took the stream, so it is closed here, which closes the descriptor as well; -1
      // then makes read_at answer nothing, and the non-null `stream_` keeps the destructor from
      // closing again.
      std::fclose(stream_);
      fd_ = -1;
    }
    return src;
  }
  std::uint64_t size() const override { return size_; }
  // pread leaves the stream's position to libzip.
  std::optional<std::string> read_at(std::uint64_t offset, std::uint64_t length) const override {
    if (fd_ < 0 || offset > size_ || size_ - offset < length) return std::nullopt;
    std::string out(static_cast<std::size_t>(length), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended before its recorded size; a short result is not handed out.
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    return out;
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::FILE* stream_ = nullptr;
};

// The names as stored, with any NUL they hold (see core/fs/zip_names.hpp).
std::optional<std::vector<std::string>> stored_names(const ByteSource& source,
                                                     std::uint64_t count) {
  return quarn_core::fs::stored_zip_names(
      [&source](std::uint64_t offset, std::uint64_t length) {
        return source.read_at(offset, length);
      },
      source.size(), count);
}

bool unsafe_name(std::string_view name) {
  // A ".." anywhere is refused, not just as a whole path part, so "a..b" fails too; the colon
  // covers drive letters such as "C:".
  return name.starts_with('/') || name.starts_with('\\') || name.find("..") != name.npos ||
         name.find(':') != name.npos || name.find('\0') != name.npos;
}

bool is_symlink(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  // Only Unix entries carry a mode; DOS and Windows attributes never make a link.
  if (opsys != ZIP_OPSYS_UNIX) return false;
  // The Unix mode sits in the upper 16 bits. A link's 0120777 keeps both bits of the mask, while a
  // regular file's 0100644 keeps one and so does not match.
  return ((attributes >> 16) & kSymlinkBits) == kSymlinkBits;
}

// Adds without wrapping: a sum that would pass the top stays at the top.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // With `a` 5 below the top and `b` = 10, 10 > 5 gives the top itself, so a running total cannot
  // wrap round to a small number and slip under a limit.
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The checks of the manifest against the files read, after the loop.
quarn_core::Status check_listing(const Manifest& manifest, const ProjectFiles& files) {
  // The format comes before the version, whose number means something only within a known format;
  // version 1 passes, 2 is refused.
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
  // The reverse direction: together with the loop above, it makes the listed paths and the files
  // held the same set.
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

namespace {

quarn_core::Result<OpenedPackage> open_from(ByteSource& source, const PackageLimits& limits) {
  zip_error_t error;
  // libzip opens empty bytes as an archive without entries but refuses an
  // empty file; neither has an end record, so both are no package.
  if (source.size() == 0) {
    zip_error_init_with_code(&error, ZIP_ER_NOZIP);
    Error failure = not_a_package(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_error_init(&error);
  zip_source_t* src = source.zip_source(&error);
  if (src == nullptr) {
    Error failure = not_a_package(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  ZipArchive za(zip_open_from_source(src, ZIP_RDONLY, &error));
  if (!za) {
    // libzip takes `src` over only when the open succeeds, so a failed open has to free it here;
    // for a file source this also closes the stream and its descriptor.
    zip_source_free(src);
    Error failure = not_a_package(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);

  const auto count =
      static_cast<std::uint64_t>(std::max<zip_int64_t>(zip_get_num_entries(za.get(), 0), 0));
  // Refused before any name is read or entry opened, so the limit also bounds that work.
  if (count > limits.entries)
    return std::unexpected(refused(fmt::format("工程包条目过多（{} 个），拒绝导入", count)));
  const auto raw_names = stored_names(source, count);

  std::optional<Manifest> manifest;
  OpenedPackage out;
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < count; ++i) {
    // Each entry is opened, even one that is skipped further down, so a single entry libzip cannot
    // open fails the whole package.
    ZipFile f(zip_fopen_index(za.get(), i, 0));
    if (!f) return std::unexpected(Error(ErrorKind::invalid_input, zip_strerror(za.get())));

    std::string_view stored;
    if (raw_names) {
      stored = (*raw_names)[static_cast<std::size_t>(i)];
    } else {
      // The fallback when the raw directory names could not be had. This gives a C string, which
      // ends at the first NUL, so the NUL test in unsafe_name can only work on the names read
      // above.
      const char* name = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
      if (name == nullptr)
        return std::unexpected(Error(ErrorKind::invalid_input, zip_strerror(za.get())));
      stored = name;
    }
    // The link and name checks stand before every `continue` below, so they also hold for folders,
    // data entries and names that end up ignored.
    if (is_symlink(za.get(), i))
      return std::unexpected(refused(fmt::format("工程包里有符号链接（{}），拒绝导入",
                                                 quarn_core::text::to_utf8_lossy(stored))));
    if (unsafe_name(stored))
      return std::unexpected(refused(fmt::format("工程包里有不安全的路径（{}），拒绝导入",
                                                 quarn_core::text::to_utf8_lossy(stored))));
    if (stored.ends_with('/') || stored.ends_with('\\')) continue;
    std::string name(stored);
    // Entries written with backslashes are matched like the rest: "project\tags.json" becomes
    // "project/tags.json" before the prefixes are compared.
    std::replace(name.begin(), name.end(), '\\', '/');

    if (name == kManifestName) {
      auto read = manifest_from(f.get(), limits.manifest_bytes);
      if (!read) return std::unexpected(std::move(read.error()));
      manifest = std::move(*read);
      continue;
    }
    if (name.starts_with(kDataPrefix)) continue;
    // The offset stays 0 without the prefix because substr throws when it starts past the end, as
    // 8 would in "a.txt"; such names are then ignored by the next test.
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
    // Declared sizes are added up before the entry is read, so a package over the limit is refused
    // without inflating the entry that passes it.
    total = saturating_add(total, declared);
    if (total > limits.project_bytes)
      return std::unexpected(refused(
          fmt::format("工程配置部分超过 {} MB，拒绝导入", limits.project_bytes / (1024 * 1024))));
    // One byte past the declared size shows an entry longer than declared
    // without inflating the rest of it.
    auto content = read_at_most(f.get(), declared + 1, declared);
    if (!content) return std::unexpected(std::move(content.error()));
    // Both directions fail: for a declared 100 bytes at most 101 are read, so 99 means too short
    // and 101 too long.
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

}  // namespace

quarn_core::Result<OpenedPackage> open_package_within(std::string_view bytes,
                                                      const PackageLimits& limits) {
  // The source only borrows `bytes`, which must stay valid for the call; the file contents
  // returned are copies of their own.
  BufferSource source(bytes);
  return open_from(source, limits);
}

// Takes over `fd` whatever the outcome: it is closed here when fstat fails, and otherwise by
// FileSource or by the stream libzip frees. The caller must not close it again.
quarn_core::Result<OpenedPackage> open_package_file(int fd, const PackageLimits& limits) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(os::error(err).context(ErrorKind::invalid_input, "不是有效的 zip 工程包"));
  }
  FileSource source(fd, static_cast<std::uint64_t>(st.st_size));
  return open_from(source, limits);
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
  // A name that was not found and an entry that cannot be opened both leave `f` null and share the
  // error below, with libzip's text telling them apart.
  ZipFile f(index < 0 ? nullptr : zip_fopen_index(za.get(), static_cast<zip_uint64_t>(index), 0));
  if (!f)
    return std::unexpected(Error(zip_strerror(za.get())).context("工程包里缺少 manifest.json"));
  return manifest_from(f.get(), PackageLimits{}.manifest_bytes);
}

ListedEntries project_entries(const std::vector<ManifestFile>& files) {
  ListedEntries out;
  // Keys lose the "project/" prefix so that they compare directly with those of the files read;
  // entries outside the project rules are dropped, and of two with the same path the later one
  // stays.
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
