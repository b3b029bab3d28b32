#include "server/backup/package_writer.hpp"

#include "core/async/loop_thread.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>

#include "core/rfc3339.hpp"
#include "core/text/utf8.hpp"
#include "server/about/health_info.hpp"
#include "server/backup/manifest_deflate.hpp"
#include "server/backup/sequence.hpp"
#include "server/error_text.hpp"
#include "server/os/os_error.hpp"
#include "server/text/path_text.hpp"

namespace halvane::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 8192;
// What an archive made in memory is written to its file in.
constexpr std::size_t kWritePiece = 256 * 1024;
constexpr zip_uint32_t kDeflateLevel = 6;
constexpr zip_uint32_t kRegularFile0644 = 0100644U;
constexpr std::string_view kProjectFolder = "project/";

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

// The commands every source of ours answers alike: nothing to close or
// free, the kept error, and the commands it supports.
zip_int64_t common_source_command(zip_error_t& error, void* data, zip_uint64_t len,
                                  zip_source_cmd_t cmd) {
  switch (cmd) {
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&error, data, len);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            -1);
    default:
      zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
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
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    default:
      return common_source_command(s->error, data, len, cmd);
  }
}

// An entry whose deflate is already made: libzip stores the bytes as they
// are, with the size and checksum given, instead of compressing them.
struct PrecompressedSource {
  PrecompressedSource(std::string_view deflated, std::uint32_t crc32, std::uint64_t inflated)
      : bytes(deflated), crc(crc32), size(inflated) {
    zip_error_init(&error);
  }
  ~PrecompressedSource() { zip_error_fini(&error); }
  PrecompressedSource(const PrecompressedSource&) = delete;
  PrecompressedSource& operator=(const PrecompressedSource&) = delete;

  std::string_view bytes;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::size_t at = 0;
  zip_error_t error{};
};

zip_int64_t precompressed_callback(void* state, void* data, zip_uint64_t len,
                                   zip_source_cmd_t cmd) {
  auto* s = static_cast<PrecompressedSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const std::size_t n = std::min<std::size_t>(len, s->bytes.size() - s->at);
      std::memcpy(data, s->bytes.data() + s->at, n);
      s->at += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->size;
      st->comp_size = s->bytes.size();
      st->comp_method = ZIP_CM_DEFLATE;
      st->crc = s->crc;
      st->encryption_method = ZIP_EM_NONE;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                   ZIP_STAT_ENCRYPTION_METHOD;
      return sizeof(*st);
    }
    default:
      return common_source_command(s->error, data, len, cmd);
  }
}

// One entry of an earlier package as its central directory records it.
struct StoredEntry {
  std::string_view name;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::string_view data;  // as stored (compressed)
};

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) |
                                    static_cast<std::uint8_t>(b[at + 1]) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16;
}

// The entries of a package in their order, read from its central directory
// and checked against their local headers. None unless it has the shape
// this writer gives a package without database copies: one disk, no
// comment, no ZIP64 records or central sizes, nothing encrypted, no data
// descriptors (a local header's extra fields are passed over: the sizes
// are the central directory's). Reading only these few fields spares
// libzip's whole opening of the archive.
std::optional<std::vector<StoredEntry>> stored_entries(std::string_view zip) {
  constexpr std::size_t kEnd = 22;
  constexpr std::size_t kCentral = 46;
  constexpr std::size_t kLocal = 30;
  constexpr std::size_t kZip64Locator = 20;
  // What a flag may say: the deflate level (bits 1-2) and a UTF-8 name.
  constexpr std::uint16_t kKnownFlags = 0x0806;
  if (zip.size() < kEnd) return std::nullopt;
  const std::size_t end = zip.size() - kEnd;
  if (le32(zip, end) != 0x06054b50U || le16(zip, end + 20) != 0) return std::nullopt;
  const std::uint16_t count = le16(zip, end + 10);
  const std::uint32_t central_size = le32(zip, end + 12);
  const std::uint32_t central_at = le32(zip, end + 16);
  if (le16(zip, end + 4) != 0 || le16(zip, end + 6) != 0 || le16(zip, end + 8) != count ||
      count == 0xFFFF || central_at == 0xFFFFFFFFU ||
      static_cast<std::uint64_t>(central_at) + central_size > end)
    return std::nullopt;
  if (end >= kZip64Locator && le32(zip, end - kZip64Locator) == 0x07064b50U) return std::nullopt;
  std::vector<StoredEntry> out;
  out.reserve(count);
  std::size_t at = central_at;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (at + kCentral > end || le32(zip, at) != 0x02014b50U) return std::nullopt;
    const std::uint16_t flags = le16(zip, at + 8);
    const std::uint32_t comp_size = le32(zip, at + 20);
    const std::uint32_t size = le32(zip, at + 24);
    const std::size_t name_size = le16(zip, at + 28);
    const std::size_t tail = name_size + le16(zip, at + 30) + le16(zip, at + 32);
    const std::uint32_t local = le32(zip, at + 42);
    if ((flags & ~kKnownFlags) != 0 || comp_size == 0xFFFFFFFFU || size == 0xFFFFFFFFU ||
        local == 0xFFFFFFFFU || at + kCentral + tail > end)
      return std::nullopt;
    const std::string_view name = zip.substr(at + kCentral, name_size);
    if (static_cast<std::uint64_t>(local) + kLocal > central_at || le32(zip, local) != 0x04034b50U ||
        le16(zip, local + 6) != flags)
      return std::nullopt;
    const std::size_t local_name = le16(zip, local + 26);
    const std::size_t data_at = local + kLocal + local_name + le16(zip, local + 28);
    if (data_at + comp_size > central_at || zip.substr(local + kLocal, local_name) != name)
      return std::nullopt;
    out.push_back(StoredEntry{.name = name,
                              .method = le16(zip, at + 10),
                              .crc = le32(zip, at + 16),
                              .size = size,
                              .data = zip.substr(data_at, comp_size)});
    at += kCentral + tail;
  }
  return out;
}

// One entry of a package written directly: where its name is cut ("project/"
// and the path, or the whole name), its stamp, and its bytes as deflated.
struct DirectEntry {
  std::string_view folder;
  std::string_view name;
  DosDateTime modified;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::string_view deflated;
};

// The fields libzip gives every entry, so that a package reads alike
// whichever way it was made: version 2.0 needed, made on Unix by 6.3, mode
// 0644, the UTF-8 flag on a name that is not plain ASCII.
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint16_t kMadeByUnix = (3U << 8) | 63U;
constexpr std::uint16_t kUtf8Name = 1U << 11;
constexpr std::uint16_t kDeflated = 8;
constexpr std::size_t kLocalHeader = 30;
constexpr std::size_t kCentralHeader = 46;
constexpr std::size_t kEndRecord = 22;

class ByteCursor {
 public:
  explicit ByteCursor(char* at) : at_(at) {}
  void u16(std::uint16_t v) {
    *at_++ = static_cast<char>(v & 0xFF);
    *at_++ = static_cast<char>(v >> 8);
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v & 0xFFFF));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void bytes(std::string_view b) {
    if (b.empty()) return;  // its data may be null
    std::memcpy(at_, b.data(), b.size());
    at_ += b.size();
  }
  [[nodiscard]] char* at() const { return at_; }

 private:
  char* at_;
};

std::uint16_t name_flags(const DirectEntry& e) {
  const auto wide = [](std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; });
  };
  return wide(e.folder) || wide(e.name) ? kUtf8Name : 0;
}

// The fields from the version needed to the name's length, alike in the
// local header and the central directory.
void put_entry_fields(ByteCursor& out, const DirectEntry& e) {
  out.u16(kVersionNeeded);
  out.u16(name_flags(e));
  out.u16(kDeflated);
  out.u16(e.modified.time);
  out.u16(e.modified.date);
  out.u32(e.crc);
  out.u32(static_cast<std::uint32_t>(e.deflated.size()));
  out.u32(static_cast<std::uint32_t>(e.size));
  out.u16(static_cast<std::uint16_t>(e.folder.size() + e.name.size()));
  out.u16(0);  // no extra field
}

// The archive of `entries` without their data: every local header, one
// after another, then the central directory and its end. The archive is
// the first header, the first entry's data, the second header and so on,
// then the directory: written with their data in place, the copied bytes
// are never gathered into a buffer of their own.
struct DirectHeaders {
  std::string bytes;
  std::vector<std::size_t> local_ends;  // where each local header ends in `bytes`
};

// None when the archive would need ZIP64 fields (65,535 entries or more,
// sizes or offsets from 4 GiB on, a name of 64 KiB), which only libzip writes.
std::optional<DirectHeaders> direct_headers(const std::vector<DirectEntry>& entries) {
  constexpr std::uint64_t kLimit = 0xFFFFFFFFULL;
  std::uint64_t local_bytes = 0;
  std::uint64_t header_bytes = 0;
  std::uint64_t central_bytes = 0;
  for (const DirectEntry& e : entries) {
    const std::size_t name = e.folder.size() + e.name.size();
    if (name > 0xFFFF || e.size >= kLimit || e.deflated.size() >= kLimit) return std::nullopt;
    local_bytes += kLocalHeader + name + e.deflated.size();
    header_bytes += kLocalHeader + name;
    central_bytes += kCentralHeader + name;
  }
  if (entries.size() >= 0xFFFF || local_bytes + central_bytes >= kLimit) return std::nullopt;
  DirectHeaders out;
  out.local_ends.reserve(entries.size());
  out.bytes.resize_and_overwrite(header_bytes + central_bytes + kEndRecord, [&](char* buf, std::size_t n) {
    ByteCursor at(buf);
    for (const DirectEntry& e : entries) {
      at.u32(0x04034b50U);
      put_entry_fields(at, e);
      at.bytes(e.folder);
      at.bytes(e.name);
      out.local_ends.push_back(static_cast<std::size_t>(at.at() - buf));
    }
    std::uint32_t offset = 0;
    for (const DirectEntry& e : entries) {
      at.u32(0x02014b50U);
      at.u16(kMadeByUnix);
      put_entry_fields(at, e);
      at.u16(0);  // comment
      at.u16(0);  // disk
      at.u16(0);  // internal attributes
      at.u32(kRegularFile0644 << 16);
      at.u32(offset);
      at.bytes(e.folder);
      at.bytes(e.name);
      offset += static_cast<std::uint32_t>(kLocalHeader + e.folder.size() + e.name.size() +
                                           e.deflated.size());
    }
    const auto count = static_cast<std::uint16_t>(entries.size());
    at.u32(0x06054b50U);
    at.u16(0);
    at.u16(0);
    at.u16(count);
    at.u16(count);
    at.u32(static_cast<std::uint32_t>(central_bytes));
    at.u32(static_cast<std::uint32_t>(local_bytes));
    at.u16(0);  // comment
    return n;
  });
  return out;
}

// Writes all the pieces in order, as many at a time as the system takes.
quarn_core::Status write_pieces(int fd, std::vector<iovec>& pieces) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, pieces.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os::error(errno));
    }
    // A short write ends within some piece: go on from there.
    while (first < pieces.size() && static_cast<std::size_t>(n) >= pieces[first].iov_len) {
      n -= static_cast<ssize_t>(pieces[first].iov_len);
      ++first;
    }
    if (first < pieces.size()) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + n;
      pieces[first].iov_len -= static_cast<std::size_t>(n);
    }
  }
  return {};
}

// The headers with each entry's data after its own, written in one go.
quarn_core::Status write_archive(int fd, const DirectHeaders& headers,
                                 const std::vector<DirectEntry>& entries) {
  std::vector<iovec> pieces;
  pieces.reserve(2 * entries.size() + 1);
  const auto piece = [](const char* data, std::size_t size) {
    return iovec{.iov_base = const_cast<char*>(data), .iov_len = size};
  };
  std::size_t at = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    pieces.push_back(piece(headers.bytes.data() + at, headers.local_ends[i] - at));
    at = headers.local_ends[i];
    if (!entries[i].deflated.empty())
      pieces.push_back(piece(entries[i].deflated.data(), entries[i].deflated.size()));
  }
  pieces.push_back(piece(headers.bytes.data() + at, headers.bytes.size() - at));
  return write_pieces(fd, pieces);
}

// Raw deflate at the package's level, one entry at a time, for the entries
// a direct write makes anew.
class EntryDeflater {
 public:
  EntryDeflater() {
    ready_ = deflateInit2(&z_, static_cast<int>(kDeflateLevel), Z_DEFLATED, -MAX_WBITS, 8,
                          Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~EntryDeflater() {
    if (ready_) deflateEnd(&z_);
  }
  EntryDeflater(const EntryDeflater&) = delete;
  EntryDeflater& operator=(const EntryDeflater&) = delete;

  // None when zlib fails or the bytes are too many for one call.
  std::optional<std::string> deflate_all(std::string_view bytes) {
    if (!ready_ || bytes.size() > std::numeric_limits<uInt>::max() || deflateReset(&z_) != Z_OK)
      return std::nullopt;
    std::string out;
    const std::size_t bound = deflateBound(&z_, static_cast<uLong>(bytes.size()));
    bool done = false;
    out.resize_and_overwrite(bound, [&](char* buf, std::size_t n) {
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
      z_.avail_in = static_cast<uInt>(bytes.size());
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = static_cast<uInt>(n);
      done = ::deflate(&z_, Z_FINISH) == Z_STREAM_END;
      return done ? n - z_.avail_out : 0;
    });
    if (!done) return std::nullopt;
    return out;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

std::uint32_t crc_of(std::string_view bytes) {
  uLong crc = crc32_z(0, nullptr, 0);
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

quarn_core::Error zip_failure(zip_t* za) { return quarn_core::Error(zip_strerror(za)); }

// The instant zip_file_set_dostime makes of a DOS date and time, made here
// once per distinct value of a package: that call converts through mktime,
// which reads the time zone again on every call. The fields are the ones
// libzip fills, with the daylight-saving flag left to mktime.
class EntryTimes {
 public:
  time_t of(const DosDateTime& t) {
    if (!last_ || *last_ != t) {
      struct tm tm {};
      tm.tm_isdst = -1;
      tm.tm_year = ((t.date >> 9) & 127) + 1980 - 1900;
      tm.tm_mon = ((t.date >> 5) & 15) - 1;
      tm.tm_mday = t.date & 31;
      tm.tm_hour = (t.time >> 11) & 31;
      tm.tm_min = (t.time >> 5) & 63;
      tm.tm_sec = (t.time << 1) & 62;
      at_ = ::mktime(&tm);
      last_ = t;
    }
    return at_;
  }

 private:
  std::optional<DosDateTime> last_;
  time_t at_ = 0;
};

quarn_core::Status set_entry_attributes(zip_t* za, zip_uint64_t i, const ZipEntryOptions& options,
                                        EntryTimes& times) {
  if (zip_file_set_mtime(za, i, times.of(options.modified), 0) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kRegularFile0644 << 16) != 0)
    return std::unexpected(zip_failure(za));
  return {};
}

// Adds one entry with the entry options; the source belongs to the archive
// afterwards, or is freed here when the entry cannot be added.
quarn_core::Status add_entry(zip_t* za, const std::string& name, zip_source_t* src,
                             const ZipEntryOptions& options, EntryTimes& times) {
  if (!src) return std::unexpected(zip_failure(za));
  const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return std::unexpected(zip_failure(za));
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0)
    return std::unexpected(zip_failure(za));
  return set_entry_attributes(za, i, options, times);
}

// The stamp of the moment each entry is added, made into local time only
// when the second moves: the conversion reads the zone's rules, and a
// package adds hundreds of entries within one second.
class EntryStamps {
 public:
  explicit EntryStamps(const quarn_core::Clock& clock) : clock_(clock) {}
  ZipEntryOptions now(bool large_file) {
    const std::int64_t ms = clock_.now_ms();
    const std::int64_t second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    if (!second_ || *second_ != second) {
      modified_ = dos_date_time(clock_.local_time(ms));
      second_ = second;
    }
    return ZipEntryOptions{.modified = modified_, .large_file = large_file};
  }

 private:
  const quarn_core::Clock& clock_;
  std::optional<std::int64_t> second_;
  DosDateTime modified_{};
};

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

  // Writes the archive's bytes to `fd` a piece at a time: never a second
  // copy of the whole package.
  quarn_core::Status write_to(int fd) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(src_, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
        zip_source_open(src_) != 0)
      return std::unexpected(quarn_core::Error(zip_error_strerror(zip_source_error(src_))));
    std::vector<char> piece(std::min<zip_uint64_t>(st.size, kWritePiece));
    zip_uint64_t left = st.size;
    quarn_core::Status written;
    while (left > 0 && written) {
      const zip_int64_t n = zip_source_read(src_, piece.data(), std::min<zip_uint64_t>(left, piece.size()));
      if (n <= 0) break;
      written = write_all(fd, std::string_view(piece.data(), static_cast<std::size_t>(n)));
      left -= static_cast<zip_uint64_t>(n);
    }
    zip_source_close(src_);
    if (!written) return written;
    if (left != 0)
      return std::unexpected(quarn_core::Error(zip_error_strerror(zip_source_error(src_))));
    return {};
  }

 private:
  static quarn_core::Result<zip_t*> failed(zip_error_t& error) {
    quarn_core::Error failure(zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_source_t* src_ = nullptr;
};

quarn_core::Result<WrittenPackage> write_package_core(
    const fs::path& target, quarn_core::backup::BackupKind kind,
    const std::vector<PackedFile>& files, const ProjectSummary& summary,
    const std::vector<PackageDataEntry>& data, const std::optional<DeletedScreen>& deleted_screen,
    const std::optional<fs::path>& earlier, const PackageWriteHooks& hooks);

// The archive written here, without libzip, its copied entries taken from
// `earlier` as stored; synced. Fails when `earlier` cannot be read or has
// another shape, or a copied file is not stored there as recorded.
quarn_core::Status write_direct(int out, const fs::path& earlier, const DeflatedText& manifest,
                                const std::vector<PackedFile>& files,
                                const quarn_core::Clock& clock, std::vector<std::uint64_t>& indices);

// The archive written by libzip: in memory and then to `created` without
// database copies, into the file at `temp` as it is made with them; synced.
quarn_core::Status write_with_libzip(int created, const fs::path& temp,
                                     const DeflatedText& manifest,
                                     const std::vector<PackedFile>& files,
                                     const std::vector<PackageDataEntry>& data,
                                     const quarn_core::Clock& clock,
                                     std::vector<std::uint64_t>& indices);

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
    manifest.files.push_back(ManifestFile{.path = fmt::format("{}{}", kProjectFolder, f.path),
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
  Fd created(::open(temp.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (created.get() < 0)
    return std::unexpected(
        os::error(fmt::format("创建 {} 失败", text::path_text(temp.path())), errno));
  if (hooks.temp_created) hooks.temp_created(temp.path());

  auto deflated = deflate_in_pieces(manifest_text(manifest));
  if (!deflated) return std::unexpected(std::move(deflated.error()));
  WrittenPackage written;
  written.indices.reserve(files.size());
  // With an earlier package to copy from the archive is written here,
  // entry by entry from the stored bytes; otherwise libzip writes it.
  const quarn_core::Status made =
      earlier ? write_direct(created.get(), *earlier, *deflated, files, clock, written.indices)
              : write_with_libzip(created.get(), temp.path(), *deflated, files, data, clock,
                                  written.indices);
  if (!made) return std::unexpected(std::move(made.error()));
  created.reset();
  if (::rename(temp.path().c_str(), target.c_str()) != 0)
    return std::unexpected(
        save_failed_context(std::unexpected(os::error(errno)), target).error());
  temp.done();
  written.manifest = std::move(manifest);
  return written;
}

quarn_core::Status sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(os::error(errno));
  }
  return {};
}

// The bytes of a package, read straight into a buffer of the size its
// status gives (no copy through a smaller one); a file that changes size
// meanwhile reads as far as it goes, and its shape decides.
quarn_core::Result<std::string> read_package(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os::error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os::error(errno));
  std::string out;
  int failed = 0;
  out.resize_and_overwrite(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)),
                           [&](char* buf, std::size_t n) {
                             std::size_t at = 0;
                             while (at < n) {
                               const ssize_t got = read_some(fd.get(), buf + at, n - at);
                               if (got < 0) failed = errno;
                               if (got <= 0) break;
                               at += static_cast<std::size_t>(got);
                             }
                             return at;
                           });
  if (failed != 0) return std::unexpected(os::error(failed));
  return out;
}

// Whether a stored entry is the one a packed file names: "project/" and its
// path, with its size, deflated.
bool is_stored_as(const StoredEntry& stored, const PackedFile& f) {
  return stored.name.size() == kProjectFolder.size() + f.path.size() &&
         stored.name.starts_with(kProjectFolder) && stored.name.ends_with(f.path) &&
         stored.size == f.size && stored.method == ZIP_CM_DEFLATE;
}

quarn_core::Status write_direct(int out, const fs::path& earlier, const DeflatedText& manifest,
                                const std::vector<PackedFile>& files,
                                const quarn_core::Clock& clock,
                                std::vector<std::uint64_t>& indices) {
  auto read = read_package(earlier);
  if (!read)
    return std::unexpected(
        std::move(read.error()).context(fmt::format("读取 {} 失败", text::path_text(earlier))));
  const std::string earlier_bytes = std::move(*read);
  const auto stored = stored_entries(earlier_bytes);
  if (!stored) return quarn_core::fail(fmt::format("打开 {} 失败", text::path_text(earlier)));

  EntryStamps stamps(clock);
  std::vector<DirectEntry> entries;
  entries.reserve(files.size() + 1);
  entries.push_back(DirectEntry{.folder = {},
                                .name = "manifest.json",
                                .modified = stamps.now(false).modified,
                                .crc = manifest.crc32,
                                .size = manifest.size,
                                .deflated = manifest.compressed});
  // The entries deflated here; reserved whole so the views into it hold.
  std::vector<std::string> fresh;
  fresh.reserve(static_cast<std::size_t>(
      std::count_if(files.begin(), files.end(), [](const PackedFile& f) { return !f.earlier_index; })));
  std::optional<EntryDeflater> deflater;
  for (const PackedFile& f : files) {
    DirectEntry e{.folder = kProjectFolder,
                  .name = f.path,
                  .modified = stamps.now(false).modified,
                  .crc = 0,
                  .size = f.size,
                  .deflated = {}};
    if (f.earlier_index) {
      if (*f.earlier_index >= stored->size() || !is_stored_as((*stored)[*f.earlier_index], f))
        return quarn_core::fail(fmt::format("先前的工程包里的 {}{} 与记录不符", kProjectFolder, f.path));
      const StoredEntry& from = (*stored)[*f.earlier_index];
      e.crc = from.crc;
      e.deflated = from.data;
    } else {
      if (!deflater) deflater.emplace();
      auto squeezed = deflater->deflate_all(f.bytes);
      if (!squeezed) return quarn_core::fail(fmt::format("压缩 {}{} 失败", kProjectFolder, f.path));
      fresh.push_back(std::move(*squeezed));
      e.crc = crc_of(f.bytes);
      e.size = f.bytes.size();
      e.deflated = fresh.back();
    }
    entries.push_back(e);
    indices.push_back(entries.size() - 1);
  }
  const auto headers = direct_headers(entries);
  // The caller packs again from the files, where libzip writes the fields.
  if (!headers) return quarn_core::fail("工程包需要 ZIP64 字段，不能复制写出");
  if (auto st = write_archive(out, *headers, entries); !st) return st;
  return sync_file(out);
}

quarn_core::Status write_with_libzip(int created, const fs::path& temp,
                                     const DeflatedText& manifest,
                                     const std::vector<PackedFile>& files,
                                     const std::vector<PackageDataEntry>& data,
                                     const quarn_core::Clock& clock,
                                     std::vector<std::uint64_t>& indices) {
  // Declared before the archive: discarding it still calls into the sources.
  PrecompressedSource manifest_source(manifest.compressed, manifest.crc32, manifest.size);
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
    za.reset(zip_open(temp.c_str(), ZIP_TRUNCATE, &open_error));
    if (!za) {
      zip_error_t error;
      zip_error_init_with_code(&error, open_error);
      quarn_core::Error failure(zip_error_strerror(&error));
      zip_error_fini(&error);
      return std::unexpected(std::move(failure));
    }
  }

  EntryTimes times;
  EntryStamps stamps(clock);
  {
    zip_source_t* src = zip_source_function(za.get(), precompressed_callback, &manifest_source);
    if (!src) return std::unexpected(zip_failure(za.get()));
    const zip_int64_t idx = zip_file_add(za.get(), "manifest.json", src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return std::unexpected(zip_failure(za.get()));
    }
    if (auto st = set_entry_attributes(za.get(), static_cast<zip_uint64_t>(idx),
                                       stamps.now(false), times);
        !st)
      return st;
  }
  for (const PackedFile& f : files) {
    if (f.earlier_index) return quarn_core::fail("没有先前的工程包可复制");
    const std::string name = fmt::format("{}{}", kProjectFolder, f.path);
    if (auto st = add_entry(za.get(), name,
                            zip_source_buffer(za.get(), f.bytes.data(), f.bytes.size(), 0),
                            stamps.now(false), times);
        !st)
      return st;
    indices.push_back(static_cast<std::uint64_t>(zip_get_num_entries(za.get(), 0) - 1));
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
                               stamps.now(needs_large_file(size)), times);
        !added)
      return added;
    sources.push_back(std::move(source));
  }

  if (zip_close(za.get()) != 0) {
    for (const auto& s : sources)
      if (s->read_errno != 0) return std::unexpected(os::error(s->read_errno));
    return std::unexpected(zip_failure(za.get()));
  }
  (void)za.release();  // closed: the handle is gone

  if (data.empty()) {
    if (auto st = memory.write_to(created); !st) return st;
    return sync_file(created);
  }
  // libzip wrote the archive under the temporary name itself.
  Fd written(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
  if (written.get() < 0) return std::unexpected(os::error(errno));
  return sync_file(written.get());
}

}  // namespace

}  // namespace halvane::backup
