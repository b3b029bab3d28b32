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
  for (const auto& [path, bytes] : files)
    manifest.files.push_back(
        ManifestFile{.path = "project/" + path, .size = bytes.size(), .sha256 = sha256_hex(bytes)});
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

  // Declared before the archive: discarding it still calls into the sources.
  std::vector<std::unique_ptr<FdSource>> sources;
  sources.reserve(data.size());
  int open_error = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(temp.path().c_str(), ZIP_TRUNCATE, &open_error));
  if (!za) {
    zip_error_t error;
    zip_error_init_with_code(&error, open_error);
    quarn_core::Error failure(zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }

  // The archive reads these buffers when it is closed, so they live until then.
  const std::string manifest_bytes = manifest_text(manifest);
  if (auto st = add_entry(za.get(), "manifest.json",
                          zip_source_buffer(za.get(), manifest_bytes.data(), manifest_bytes.size(), 0),
                          zip_time_now(false, clock));
      !st)
    return std::unexpected(std::move(st.error()));
  for (const auto& [path, bytes] : files) {
    if (auto st = add_entry(za.get(), "project/" + path,
                            zip_source_buffer(za.get(), bytes.data(), bytes.size(), 0),
                            zip_time_now(false, clock));
        !st)
      return std::unexpected(std::move(st.error()));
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

  {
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
  return manifest;
}

}  // namespace halvane::backup
