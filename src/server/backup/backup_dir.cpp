/*
 * Walks an open directory and returns the entries whose names parse as backup names, one for each
 * call of next. open hands the directory handle to a heap-held Impl, which closes it when the
 * reader goes away; next combines what the name says with the size and time from the file system.
 * The end is remembered in Impl, so later calls return nothing without reading again.
 */
#include "server/backup/backup_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <utility>

#include "core/backup/kind_label.hpp"
#include "core/text/utf8.hpp"
#include "server/os/os_error.hpp"

namespace halvane::backup {

namespace {

std::optional<quarn_core::LocalTime> local_time_of(const struct timespec& t) {
  // struct tm counts years from 1900 and months from 0, so tm_year 125 with tm_mon 0 becomes
  // January 2025.
  const time_t secs = t.tv_sec;
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return std::nullopt;
  return quarn_core::LocalTime{.year = tm.tm_year + 1900,
                               .month = tm.tm_mon + 1,
                               .day = tm.tm_mday,
                               .hour = tm.tm_hour,
                               .minute = tm.tm_min,
                               .second = tm.tm_sec,
                               .weekday = tm.tm_wday,
                               .utc_offset_sec = tm.tm_gmtoff};
}

}  // namespace

struct BackupDirReader::Impl {
  DIR* dir = nullptr;
  bool ended = false;

  ~Impl() {
    if (dir != nullptr) closedir(dir);
  }
};

quarn_core::Result<BackupDirReader> BackupDirReader::open(const std::filesystem::path& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(os::error(errno));
  auto impl = std::make_unique<Impl>();
  impl->dir = d;
  return BackupDirReader(std::move(impl));
}

BackupDirReader::BackupDirReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, not in the header, because unique_ptr needs the
// complete Impl to delete it.
BackupDirReader::BackupDirReader(BackupDirReader&&) noexcept = default;
BackupDirReader& BackupDirReader::operator=(BackupDirReader&&) noexcept = default;
BackupDirReader::~BackupDirReader() = default;

std::optional<BackupDirEntry> BackupDirReader::next() {
  // A reader that has been moved from holds no Impl and reports the end.
  if (!impl_ || impl_->ended) return std::nullopt;
  for (;;) {
    errno = 0;
    const struct dirent* e = readdir(impl_->dir);
    if (e == nullptr) {
      // The end, or a failed read: readdir gives no way past a failure, so
      // the walk stops either way.
      impl_->ended = true;
      return std::nullopt;
    }
    // The cleaned name is for parsing and display; the lookup below uses the raw bytes, so a name
    // with replaced characters would still find its file.
    std::string name = quarn_core::text::to_utf8_lossy(e->d_name);
    const auto parsed = parse_backup_name(name);
    if (!parsed) continue;
    struct stat st {};
    // Looking up relative to the open directory does not depend on its path staying the same. An
    // entry deleted since readdir returned it fails here and is passed over.
    if (fstatat(dirfd(impl_->dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    return BackupDirEntry{std::move(name),
                          parsed->at,
                          parsed->kind,
                          parsed->counter,
                          quarn_core::backup::kind_label(parsed->kind),
                          static_cast<std::uint64_t>(st.st_size),
                          local_time_of(st.st_mtim)};
  }
}

}  // namespace halvane::backup
