/*
 * Reads an archive from its end: the end record is searched for in the last bytes, it or a ZIP64
 * record in front of it gives the directory's place, and the directory is then walked entry by
 * entry. Input arrives through a ReadAt, so the descriptor form only wraps pread and calls the
 * other one. A mismatch on the way gives nothing rather than a partial list.
 */
#include "core/fs/zip_names.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace quarn_core::fs {

namespace {

// The cast to an unsigned byte comes first, since a plain char of 0xFF may widen to a negative
// number and set the high bits. Bytes 34 12 give 0x1234. Callers check the bounds.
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

}  // namespace

std::optional<std::vector<std::string>> stored_zip_names(const ReadAt& read_at, std::uint64_t size,
                                                         std::uint64_t count) {
  constexpr std::uint64_t kEndRecord = 22;
  constexpr std::uint64_t kMaxComment = 65'535;
  if (size < kEndRecord) return std::nullopt;
  // The archive comment holds at most 65535 bytes, so the end record starts within the last 65557.
  // A file of 100000 bytes is read from 34443 on.
  const std::uint64_t tail_at = size > kEndRecord + kMaxComment ? size - kEndRecord - kMaxComment : 0;
  const auto tail = read_at(tail_at, size - tail_at);
  if (!tail || tail->size() < kEndRecord) return std::nullopt;
  const std::string_view t = *tail;
  std::size_t end = std::string_view::npos;
  // Backwards from the last place where a whole record fits, down to 0. With a 22-byte tail only
  // position 0 is tried.
  for (std::size_t at = t.size() - kEndRecord + 1; at-- > 0;) {
    if (t.compare(at, 4, "PK\x05\x06") == 0) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return std::nullopt;
  const std::uint64_t end_at = tail_at + end;
  std::uint64_t offset = le32(t, end + 16);
  std::uint64_t entries = le16(t, end + 10);
  std::uint64_t directory_end = end_at;
  // A ZIP64 end record, found through its locator just before the end record.
  if (end_at >= 20) {
    const auto locator = read_at(end_at - 20, 20);
    if (locator && locator->size() == 20 && locator->compare(0, 4, "PK\x06\x07") == 0) {
      const std::uint64_t z = le64(*locator, 8);
      const auto record = read_at(z, 56);
      // Once the locator's signature matches, a bad ZIP64 record is final; there is no return to
      // the shorter fields.
      if (!record || record->size() != 56 || record->compare(0, 4, "PK\x06\x06") != 0)
        return std::nullopt;
      entries = le64(*record, 32);
      offset = le64(*record, 48);
      directory_end = z;
    }
  }
  // The offset is compared before it is subtracted, because the unsigned difference would wrap.
  if (entries != count || offset > directory_end ||
      directory_end - offset > kMaxZipDirectoryRead)
    return std::nullopt;
  const auto directory = read_at(offset, directory_end - offset);
  if (!directory) return std::nullopt;
  const std::string_view b = *directory;
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at > b.size() || b.size() - at < 46 || b.compare(at, 4, "PK\x01\x02") != 0)
      return std::nullopt;
    const std::uint64_t name_len = le16(b, at + 28);
    // The entry is 46 fixed bytes, then name, extra field and comment. Lengths 5, 4 and 0 put the
    // next entry 55 bytes on.
    const std::uint64_t rest = name_len + le16(b, at + 30) + le16(b, at + 32);
    if (b.size() - at - 46 < rest) return std::nullopt;
    names.emplace_back(b.substr(at + 46, name_len));
    at += 46 + rest;
  }
  return names;
}

std::optional<std::vector<std::string>> stored_zip_names(int fd, std::uint64_t count) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const ReadAt read_at = [fd, size](std::uint64_t offset,
                                    std::uint64_t length) -> std::optional<std::string> {
    if (offset > size || size - offset < length) return std::nullopt;
    std::string out(static_cast<std::size_t>(length), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd, out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file has become shorter since fstat, so the range cannot be filled.
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    return out;
  };
  return stored_zip_names(read_at, size, count);
}

}  // namespace quarn_core::fs
