#include "server/backup/package_writer.hpp"

#include "core/async/loop_thread.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "core/rfc3339.hpp"
#include "core/text/utf8.hpp"
#include "server/about/health_info.hpp"
#include "server/backup/sequence.hpp"
#include "server/error_text.hpp"
#include "server/os/os_error.hpp"
#include "server/os/read_file.hpp"
#include "server/text/path_text.hpp"

namespace halvane::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 8192;
constexpr zip_uint32_t kDeflateLevel = 6;
constexpr zip_uint32_t kRegularFile0644 = 0100644U;

using EvpCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  [[nodiscard]] std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
      out.push_back(kDigits[digest[i] >> 4]);
      out.push_back(kDigits[digest[i] & 0x0f]);
    }
    return out;
  }

 private:
  EvpCtx ctx_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  [[nodiscard]] int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A read that the system interrupted is repeated.
ssize_t read_some(int fd, void* buf, std::size_t len) {
  while (true) {
    const ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Size and digest of a file read in chunks, so a large database is never
// held whole.
quarn_core::Result<ManifestFile> digest_file(const PackageDataEntry& entry) {
  Fd fd(::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os::error(errno));
  Sha256 sha;
  std::uint64_t size = 0;
  std::array<char, 64 * 1024> buf{};
  while (true) {
    const ssize_t n = read_some(fd.get(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(os::error(errno));
    if (n == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
  }
  return ManifestFile{.path = entry.name, .size = size, .sha256 = sha.hex()};
}

// A data file copied into its entry 8 KiB at a time while libzip writes the
// archive. The first system error is kept so the caller reports it unchanged.
struct FdSource {
  FdSource() { zip_error_init(&error); }
  ~FdSource() { zip_error_fini(&error); }
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;

  Fd fd;
  std::uint64_t size = 0;
  int read_errno = 0;
  zip_error_t error{};
};

zip_int64_t fd_source_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FdSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      if (::lseek(s->fd.get(), 0, SEEK_SET) < 0) {
        s->read_errno = errno;
        zip_error_set(&s->error, ZIP_ER_READ, errno);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ: {
      const ssize_t n = read_some(s->fd.get(), data, std::min<zip_uint64_t>(len, kChunk));
      if (n < 0) {
        if (s->read_errno == 0) s->read_errno = errno;
        zip_error_set(&s->error, ZIP_ER_READ, errno);
        return -1;
      }
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

quarn_core::Error zip_failure(zip_t* za) { return quarn_core::Error(zip_strerror(za)); }

// Adds one entry with the entry options; the source belongs to the archive
// afterwards, or is freed here when the entry cannot be added.
quarn_core::Status add_entry(zip_t* za, const std::string& name, zip_source_t* src,
                             const ZipEntryOptions& options) {
  if (!src) return std::unexpected(zip_failure(za));
  const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return std::unexpected(zip_failure(za));
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
      zip_file_set_dostime(za, i, options.modified.time, options.modified.date, 0) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kRegularFile0644 << 16) != 0)
    return std::unexpected(zip_failure(za));
  return {};
}

// Adds the entry `index` of `earlier` under `name` as it is stored there: the
// compressed bytes and their checksum are copied, not made again.
quarn_core::Status copy_entry(zip_t* za, zip_t* earlier, std::uint64_t index,
                              const std::string& name, std::uint64_t size,
                              const ZipEntryOptions& options) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(earlier, index, 0, &st) != 0)
    return std::unexpected(quarn_core::Error(zip_strerror(earlier)));
  if ((st.valid & (ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD)) !=
          (ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD) ||
      name != st.name || st.size != size || st.comp_method != ZIP_CM_DEFLATE)
    return quarn_core::fail(fmt::format("先前的工程包里的 {} 与记录不符", name));
  zip_source_t* src = zip_source_zip(za, earlier, index, 0, 0, -1);
  if (!src) return std::unexpected(zip_failure(za));
  const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return std::unexpected(zip_failure(za));
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  if (zip_file_set_dostime(za, i, options.modified.time, options.modified.date, 0) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kRegularFile0644 << 16) != 0)
    return std::unexpected(zip_failure(za));
  return {};
}

// Removes the temporary file on every way out unless the write completed.
class TempName {
 public:
  explicit TempName(fs::path path) : path_(std::move(path)) {}
  ~TempName() {
    if (!done_) ::unlink(path_.c_str());
  }
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }
  void done() { done_ = true; }

 private:
  fs::path path_;
  bool done_ = false;
};

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};

// A package read from memory; null when libzip cannot open it.
std::unique_ptr<zip_t, ZipCloser> open_in_memory(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  if (src && !za) zip_source_free(src);
  zip_error_fini(&error);
  return std::unique_ptr<zip_t, ZipCloser>(za);
}

// An archive written into memory; the source is kept past the archive's
// close so its bytes can be taken.
class MemorySource {
 public:
  MemorySource() = default;
  ~MemorySource() {
    if (src_) zip_source_free(src_);
  }
  MemorySource(const MemorySource&) = delete;
  MemorySource& operator=(const MemorySource&) = delete;

  quarn_core::Result<zip_t*> open_archive() {
    zip_error_t error;
    zip_error_init(&error);
    src_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!src_) return failed(error);
    zip_source_keep(src_);
    zip_t* za = zip_open_from_source(src_, ZIP_TRUNCATE, &error);
    if (!za) {
      zip_source_free(src_);  // the reference the archive would have taken
      return failed(error);
    }
    zip_error_fini(&error);
    return za;
  }

  quarn_core::Result<std::string> take() {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(src_, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
        zip_source_open(src_) != 0)
      return std::unexpected(quarn_core::Error(zip_error_strerror(zip_source_error(src_))));
    std::string out(st.size, '\0');
    const zip_int64_t n = zip_source_read(src_, out.data(), out.size());
    zip_source_close(src_);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size)
      return std::unexpected(quarn_core::Error(zip_error_strerror(zip_source_error(src_))));
    return out;
  }

 private:
  static quarn_core::Result<zip_t*> failed(zip_error_t& error) {
    quarn_core::Error failure(zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_source_t* src_ = nullptr;
};

quarn_core::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os::error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

quarn_core::Result<WrittenPackage> write_package_core(
    const fs::path& target, quarn_core::backup::BackupKind kind,
    const std::vector<PackedFile>& files, const ProjectSummary& summary,
    const std::vector<PackageDataEntry>& data, const std::optional<DeletedScreen>& deleted_screen,
    const std::optional<fs::path>& earlier, const PackageWriteHooks& hooks);

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  quarn_core::assert_not_on_loop("hashing");
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

DosDateTime dos_date_time(const quarn_core::LocalTime& t) noexcept {
  constexpr DosDateTime kEpoch{.time = 0, .date = (1U << 5) | 1U};
  const int year = std::clamp(t.year, 1980, 2107);
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour < 0 || t.hour > 23 ||
      t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 60)
    return kEpoch;
  // A leap second has no DOS form; it is held as the second before it.
  const int second = std::min(t.second, 59);
  return DosDateTime{
      .time = static_cast<std::uint16_t>((t.hour << 11) | (t.minute << 5) | (second / 2)),
      .date = static_cast<std::uint16_t>(((year - 1980) << 9) | (t.month << 5) | t.day),
  };
}

ZipEntryOptions zip_time_now(bool large_file, const quarn_core::Clock& clock) {
  return ZipEntryOptions{.modified = dos_date_time(clock.local_now()), .large_file = large_file};
}

quarn_core::Result<Manifest> write_package(const fs::path& target,
                                           quarn_core::backup::BackupKind kind,
                                           const ProjectFiles& files,
                                           const ProjectSummary& summary,
                                           const std::vector<PackageDataEntry>& data,
                                           const PackageWriteHooks& hooks) {
  return write_package(target, kind, files, summary, data, std::nullopt, hooks);
}

quarn_core::Result<Manifest> write_package(const fs::path& target,
                                           quarn_core::backup::BackupKind kind,
                                           const ProjectFiles& files,
                                           const ProjectSummary& summary,
                                           const std::vector<PackageDataEntry>& data,
                                           const std::optional<DeletedScreen>& deleted_screen,
                                           const PackageWriteHooks& hooks) {
  quarn_core::assert_not_on_loop("package write");
  std::vector<std::string> digests;
  digests.reserve(files.size());
  for (const auto& [path, bytes] : files) digests.push_back(sha256_hex(bytes));
  std::vector<PackedFile> packed;
  packed.reserve(files.size());
  std::size_t i = 0;
  for (const auto& [path, bytes] : files)
    packed.push_back(PackedFile{.path = path,
                                .bytes = bytes,
                                .size = bytes.size(),
                                .sha256 = digests[i++],
                                .earlier_index = std::nullopt});
  auto written =
      write_package_core(target, kind, packed, summary, data, deleted_screen, std::nullopt, hooks);
  if (!written) return std::unexpected(std::move(written.error()));
  return std::move(written->manifest);
}

quarn_core::Result<WrittenPackage> write_packed_files(
    const fs::path& target, quarn_core::backup::BackupKind kind,
    const std::vector<PackedFile>& files, const ProjectSummary& summary,
    const std::optional<DeletedScreen>& deleted_screen, const std::optional<fs::path>& earlier,
    const PackageWriteHooks& hooks) {
  quarn_core::assert_not_on_loop("package write");
  return write_package_core(target, kind, files, summary, {}, deleted_screen, earlier, hooks);
}

namespace {

quarn_core::Result<WrittenPackage> write_package_core(
    const fs::path& target, quarn_core::backup::BackupKind kind,
    const std::vector<PackedFile>& files, const ProjectSummary& summary,
    const std::vector<PackageDataEntry>& data, const std::optional<DeletedScreen>& deleted_screen,
    const std::optional<fs::path>& earlier, const PackageWriteHooks& hooks) {
  const quarn_core::Clock& clock = hooks.clock ? *hooks.clock : quarn_core::system_clock();

  Manifest manifest{
      .format = std::string(kPackageFormat),
      .format_version = kPackageFormatVersion,
      .app_version = std::string(about::kProductVersion),
      .created_at = {},
      .kind = kind,
      .includes_data = !data.empty(),
      .files = {},
      .summary = summary,
      .deleted_screen = deleted_screen,
  };
  manifest.files.reserve(files.size() + data.size());
  for (const PackedFile& f : files)
    manifest.files.push_back(ManifestFile{.path = fmt::format("project/{}", f.path),
                                          .size = f.size,
                                          .sha256 = std::string(f.sha256)});
  for (const PackageDataEntry& entry : data) {
    auto listed = digest_file(entry);
    if (!listed) return std::unexpected(std::move(listed.error()));
    manifest.files.push_back(std::move(*listed));
  }
  manifest.created_at = quarn_core::rfc3339_now(clock);
  if (hooks.after_digests) hooks.after_digests();

  const fs::path folder = target.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
      return std::unexpected(
          os::error(fmt::format("创建备份目录失败：{}", text::path_text(folder)), ec.value()));
  }

  const std::string temp_file_name =
      fmt::format(".{}.{}-{}.part", quarn_core::text::to_utf8_lossy(target.filename().native()),
                  ::getpid(), next_sequence_number());
  TempName temp(folder / temp_file_name);
  {
    Fd created(::open(temp.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (created.get() < 0)
      return std::unexpected(
          os::error(fmt::format("创建 {} 失败", text::path_text(temp.path())), errno));
  }
  if (hooks.temp_created) hooks.temp_created(temp.path());

  // Declared before the archive: discarding it still calls into the sources,
  // and closing it reads the earlier package's entries.
  // The earlier package is read whole: copying its entries from memory
  // spares several seeks and reads per entry.
  std::string earlier_bytes;
  std::unique_ptr<zip_t, ZipCloser> earlier_zip;
  if (earlier) {
    auto read = os::read_file(*earlier);
    if (!read)
      return std::unexpected(
          std::move(read.error()).context(fmt::format("读取 {} 失败", text::path_text(*earlier))));
    earlier_bytes = std::move(*read);
    earlier_zip = open_in_memory(earlier_bytes);
    if (!earlier_zip)
      return quarn_core::fail(fmt::format("打开 {} 失败", text::path_text(*earlier)));
  }
  std::vector<std::unique_ptr<FdSource>> sources;
  sources.reserve(data.size());
  // Without database copies the package is made in memory and written with
  // one call; with them it is written as it is made, never held whole.
  MemorySource memory;
  std::unique_ptr<zip_t, ZipCloser> za;
  if (data.empty()) {
    auto opened = memory.open_archive();
    if (!opened) return std::unexpected(std::move(opened.error()));
    za.reset(*opened);
  } else {
    int open_error = 0;
    za.reset(zip_open(temp.path().c_str(), ZIP_TRUNCATE, &open_error));
    if (!za) {
      zip_error_t error;
      zip_error_init_with_code(&error, open_error);
      quarn_core::Error failure(zip_error_strerror(&error));
      zip_error_fini(&error);
      return std::unexpected(std::move(failure));
    }
  }

  // The archive reads these buffers when it is closed, so they live until then.
  const std::string manifest_bytes = manifest_text(manifest);
  if (auto st = add_entry(za.get(), "manifest.json",
                          zip_source_buffer(za.get(), manifest_bytes.data(), manifest_bytes.size(), 0),
                          zip_time_now(false, clock));
      !st)
    return std::unexpected(std::move(st.error()));
  WrittenPackage written;
  written.indices.reserve(files.size());
  for (const PackedFile& f : files) {
    const std::string name = fmt::format("project/{}", f.path);
    quarn_core::Status st;
    if (f.earlier_index) {
      if (!earlier_zip) return quarn_core::fail("没有先前的工程包可复制");
      st = copy_entry(za.get(), earlier_zip.get(), *f.earlier_index, name, f.size,
                      zip_time_now(false, clock));
    } else {
      st = add_entry(za.get(), name, zip_source_buffer(za.get(), f.bytes.data(), f.bytes.size(), 0),
                     zip_time_now(false, clock));
    }
    if (!st) return std::unexpected(std::move(st.error()));
    written.indices.push_back(static_cast<std::uint64_t>(zip_get_num_entries(za.get(), 0) - 1));
  }
  for (const PackageDataEntry& entry : data) {
    struct stat st {};
    if (::stat(entry.path.c_str(), &st) != 0) return std::unexpected(os::error(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto source = std::make_unique<FdSource>();
    source->fd = Fd(::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (source->fd.get() < 0) return std::unexpected(os::error(errno));
    source->size = size;
    // libzip picks ZIP64 sizes itself from the size the source reports.
    if (auto added = add_entry(za.get(), entry.name,
                               zip_source_function(za.get(), fd_source_callback, source.get()),
                               zip_time_now(needs_large_file(size), clock));
        !added)
      return std::unexpected(std::move(added.error()));
    sources.push_back(std::move(source));
  }

  if (zip_close(za.get()) != 0) {
    for (const auto& s : sources)
      if (s->read_errno != 0) return std::unexpected(os::error(s->read_errno));
    return std::unexpected(zip_failure(za.get()));
  }
  (void)za.release();  // closed: the handle is gone

  if (data.empty()) {
    auto bytes = memory.take();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    Fd out(::open(temp.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (out.get() < 0) return std::unexpected(os::error(errno));
    if (auto st = write_all(out.get(), *bytes); !st) return std::unexpected(std::move(st.error()));
    while (::fsync(out.get()) != 0) {
      if (errno != EINTR) return std::unexpected(os::error(errno));
    }
  } else {
    Fd written(::open(temp.path().c_str(), O_RDONLY | O_CLOEXEC));
    if (written.get() < 0) return std::unexpected(os::error(errno));
    while (::fsync(written.get()) != 0) {
      if (errno != EINTR) return std::unexpected(os::error(errno));
    }
  }
  if (::rename(temp.path().c_str(), target.c_str()) != 0)
    return std::unexpected(
        save_failed_context(std::unexpected(os::error(errno)), target).error());
  temp.done();
  written.manifest = std::move(manifest);
  return written;
}

}  // namespace

}  // namespace halvane::backup
