/*
 * Unpacks a zip archive into a target folder under limits on entries, files and bytes.
 * unzip_checked opens it through libzip, then takes the entries in index order: compression
 * method, name and link checks come first, then the size budget, the read into memory, the write
 * and the mode. Files already written stay when a later entry fails, so the caller must remove the
 * target on an error.
 */
#include "plugins/store/unzip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/async/loop_thread.hpp"
#include "core/fs/zip_names.hpp"
#include "core/os/os_error.hpp"
#include "core/text/path_text.hpp"
#include "core/text/utf8.hpp"

namespace quarn_plugins::store {

namespace {

namespace fs = std::filesystem;
using quarn_core::Error;
using quarn_core::ErrorKind;

// The mask picks the file-type bits of a Unix mode; kLinkType is their value for a symbolic link.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kLinkType = 0120000;
constexpr std::uint32_t kDosFolder = 0x10;
constexpr std::uint32_t kDosReadOnly = 0x01;
constexpr std::size_t kReadChunk = 64 * 1024;

// zip_discard closes the archive without writing anything back, which suits one that is only read.
struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// The message belongs to `error`, so it is taken before zip_error_fini releases it.
Error zip_code_error(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  Error out(ErrorKind::invalid_input, zip_error_strerror(&error));
  zip_error_fini(&error);
  return out;
}

Error too_large() {
  return Error(ErrorKind::too_large, fmt::format(fmt::runtime(kUnpackedTooLarge), kMaxUnpackedFiles));
}

// Sizes come from the archive, and a wrapped sum would look small enough to pass the limit. For a
// = 1 and b = 2^64 - 1, b exceeds max - a, so the result is the maximum instead of 0.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// The Unix mode an entry records: Unix hosts keep it in the upper half of the
// external attributes; DOS/FAT ones only say folder and read-only.
std::optional<std::uint32_t> entry_mode(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  // Attributes of 0 count as no record: the entry is not taken for a link and its file keeps the
  // mode it was created with.
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0 || attributes == 0)
    return std::nullopt;
  // For example 0x81ED0000 gives 0x81ED, which is 0100755: a regular file, rwxr-xr-x.
  if (opsys == ZIP_OPSYS_UNIX) return attributes >> 16;
  if (opsys == ZIP_OPSYS_DOS) {
    std::uint32_t mode = (attributes & kDosFolder) != 0 ? 0040775U : 0100664U;
    // Drops the write bits and keeps the type: 0100664 becomes 0100444.
    if ((attributes & kDosReadOnly) != 0) mode = (mode & kTypeMask) | (mode & 0555U);
    return mode;
  }
  return std::nullopt;
}

struct SplitName {
  std::vector<std::string> components;  // as written, "." and ".." included
  // False for a name that starts with a separator, holds a NUL or climbs above its start; `normal`
  // is then empty and must not be used.
  bool safe = true;
  fs::path normal;  // relative, "." and ".." resolved
};

// Both "/" and "\" separate. "a/./b/../c" keeps all five parts in components and gives "a/c" as
// normal. "a/../../x" is unsafe, since the second ".." finds nothing left to drop.
SplitName split_name(std::string_view name) {
  SplitName out;
  if (name.find('\0') != std::string_view::npos || name.starts_with('/') || name.starts_with('\\')) {
    out.safe = false;
    return out;
  }
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= name.size()) {
    // With no separator left, min turns npos into the name's size; start then passes the end and
    // the loop stops.
    const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
    std::string part(name.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    out.components.push_back(part);
    if (part == ".") continue;
    if (part == "..") {
      if (kept.empty()) {
        out.safe = false;
        return out;
      }
      kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  for (const std::string& part : kept) out.normal /= part;
  return out;
}

// One write may take fewer bytes than asked, so the loop goes on from `done` until all are out; an
// interrupted call is repeated.
quarn_core::Status write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(quarn_core::os::error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// An entry's bytes in blocks: the first as large as the declared size (never
// above kFirstEntryBuffer), the rest kFirstEntryBuffer each, so an entry
// that holds more than it declares grows without copying what came before
// and a full read peaks near the cap plus one block.
struct EntryData {
  std::vector<std::string> blocks;
  std::uint64_t size = 0;
};

// At most kMaxEntryRead bytes of the entry.
quarn_core::Result<EntryData> read_entry(zip_file_t* f, std::uint64_t declared) {
  EntryData data;
  std::size_t next_block =
      static_cast<std::size_t>(std::min<std::uint64_t>(declared, kFirstEntryBuffer));
  std::array<char, kReadChunk> chunk{};
  // Reaching the cap ends the read without an error; holding the total to its limit is left to the
  // caller.
  while (data.size < kMaxEntryRead) {
    const std::uint64_t want = std::min<std::uint64_t>(chunk.size(), kMaxEntryRead - data.size);
    const zip_int64_t n = zip_fread(f, chunk.data(), want);
    if (n < 0) return std::unexpected(Error(ErrorKind::invalid_input, zip_file_strerror(f)));
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    // A chunk is never split: when it does not fit in the rest of the last block, a new block
    // takes it whole.
    if (data.blocks.empty() || data.blocks.back().capacity() - data.blocks.back().size() < got) {
      // For a declared size of 0 the first block is as large as the chunk just read.
      data.blocks.emplace_back().reserve(std::max(next_block, got));
      next_block = kFirstEntryBuffer;
    }
    data.blocks.back().append(chunk.data(), got);
    data.size += got;
  }
  return data;
}

quarn_core::Status write_file(const fs::path& path, const EntryData& data) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link. O_TRUNC lets a
  // repeated entry name replace the earlier file, provided that file is still writable.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(quarn_core::os::error(errno));
  for (const std::string& block : data.blocks) {
    if (auto written = write_all(fd, block); !written) {
      ::close(fd);
      return written;
    }
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return std::unexpected(quarn_core::os::error(errno));
  return {};
}

struct OpenArchive {
  Archive za;
  // The names as stored, NUL bytes kept; none when libzip's must do.
  std::optional<std::vector<std::string>> stored_names;
};

quarn_core::Result<OpenArchive> open_archive(const fs::path& archive) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since building the message could change errno.
    const int err = errno;
    return std::unexpected(quarn_core::os::error(err).context(
        err == ENOENT ? ErrorKind::not_found : ErrorKind::internal,
        fmt::format(fmt::runtime(kArchiveUnopenable), quarn_core::text::path_text(archive))));
  }
  // A second descriptor for the raw names: libzip closes the one it is given.
  const int names_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  int code = 0;
  Archive za(zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!za) {
    ::close(fd);  // zip_fdopen keeps the descriptor only when it succeeds
    if (names_fd >= 0) ::close(names_fd);
    return std::unexpected(
        zip_code_error(code).context(ErrorKind::invalid_input, std::string(kArchiveDamaged)));
  }
  // A negative count is raised to 0 first; converted directly, -1 would become a huge number.
  const auto count =
      static_cast<std::uint64_t>(std::max<zip_int64_t>(zip_get_num_entries(za.get(), 0), 0));
  std::optional<std::vector<std::string>> names;
  if (names_fd >= 0) {
    // Above the limit the names are not read, as unzip_checked refuses such an archive anyway.
    if (count <= kMaxArchiveEntries) names = quarn_core::fs::stored_zip_names(names_fd, count);
    ::close(names_fd);
  }
  return OpenArchive{std::move(za), std::move(names)};
}

}  // namespace

quarn_core::Status unzip_checked(const fs::path& archive, const fs::path& target) {
  quarn_core::assert_not_on_loop("zip unpacking");
  auto opened = open_archive(archive);
  if (!opened) return std::unexpected(std::move(opened.error()));
  zip_t* za = opened->za.get();
  const auto& stored_names = opened->stored_names;

  const auto count = static_cast<std::uint64_t>(std::max<zip_int64_t>(zip_get_num_entries(za, 0), 0));
  // Comes before the loop, so an archive with too many entries is refused before any file is
  // written.
  if (count > kMaxArchiveEntries)
    return std::unexpected(Error(ErrorKind::too_large, fmt::format(fmt::runtime(kTooManyEntries),
                                                                   count, kMaxUnpackedFiles)));

  std::size_t files = 0;
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, ZIP_FL_ENC_STRICT, &st) != 0)
      return std::unexpected(Error(ErrorKind::invalid_input, zip_strerror(za)));
    // libzip could decode more (bzip2, xz, zstd); an install takes only these two.
    if ((st.valid & ZIP_STAT_COMP_METHOD) != 0 && st.comp_method != ZIP_CM_STORE &&
        st.comp_method != ZIP_CM_DEFLATE)
      return std::unexpected(zip_code_error(ZIP_ER_COMPNOTSUPP));
    // Opened ahead of the name checks, so an entry libzip cannot open, such as an encrypted one
    // without a password, fails the whole call even if it would be skipped below.
    Entry f(zip_fopen_index(za, i, 0));
    if (!f) return std::unexpected(Error(ErrorKind::invalid_input, zip_strerror(za)));

    // A C string ends at its first NUL: a stored "a\0b" shows up here as "a", and only
    // stored_names reveals the rest.
    const char* raw = zip_get_name(za, i, ZIP_FL_ENC_STRICT);
    if (raw == nullptr) return std::unexpected(Error(ErrorKind::invalid_input, zip_strerror(za)));
    const std::string name = quarn_core::text::to_utf8_lossy(raw);
    const bool holds_nul =
        stored_names && (*stored_names)[static_cast<std::size_t>(i)].find('\0') != std::string::npos;
    const SplitName split = holds_nul ? SplitName{.safe = false} : split_name(name);
    if (!split.safe)
      return std::unexpected(
          Error(ErrorKind::invalid_input, fmt::format(fmt::runtime(kUnsafeEntryPath), name)));
    const std::optional<std::uint32_t> mode = entry_mode(za, i);
    if (mode && (*mode & kTypeMask) == kLinkType)
      return std::unexpected(
          Error(ErrorKind::invalid_input, fmt::format(fmt::runtime(kLinkEntry), name)));
    // Skipped only after the checks above, so a bad path or a link inside such a folder still
    // refuses the archive. The name must match a whole component, at any depth.
    if (std::ranges::find(split.components, "__MACOSX") != split.components.end()) continue;

    const fs::path out = target / split.normal;
    std::error_code ec;
    // The trailing separator decides what is a folder, not the recorded mode. Folders count
    // towards neither the file nor the byte limit, and their mode is not applied.
    if (name.ends_with('/') || name.ends_with('\\')) {
      fs::create_directories(out, ec);
      if (ec) return std::unexpected(quarn_core::os::error(ec.value()));
      continue;
    }

    // The declared size is charged before the read, so an entry that admits to being too large is
    // never unpacked. An unknown size counts as 0 and is charged in full afterwards.
    const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    total = saturating_add(total, declared);
    if (files >= kMaxUnpackedFiles || total > kMaxUnpackedBytes) return std::unexpected(too_large());
    fs::create_directories(out.parent_path(), ec);
    if (ec) return std::unexpected(quarn_core::os::error(ec.value()));
    auto data = read_entry(f.get(), declared);
    if (!data) return std::unexpected(std::move(data.error()));
    // Charges just the excess: 100 bytes declared and 130 read add 100 before the read and 30
    // here. An entry shorter than declared gets nothing back.
    if (data->size > declared) {
      total = saturating_add(total, data->size - declared);
      if (total > kMaxUnpackedBytes) return std::unexpected(too_large());
    }
    if (auto written = write_file(out, *data); !written) return written;
    // The mask drops set-id and sticky bits and write access for group and others: 0100664 gives
    // 0644, 0100775 gives 0755. A failed chmod is ignored and the file stays.
    if (mode) (void)::chmod(out.c_str(), static_cast<mode_t>(*mode & 0755U));
    ++files;
  }
  return {};
}

}  // namespace quarn_plugins::store
