/*
 * Makes backups of configuration files and replaces such files, keeping both private to their
 * owner. A backup reads the whole source, then claims an unused name by creating it exclusively,
 * and removes the copy if writing fails. Replacement is left to the atomic writer, with the same
 * mode.
 */
#include "server/assistants/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <string>
#include <system_error>

#include "core/fs/write_file_atomic.hpp"
#include "core/os/os_error.hpp"
#include "core/text/utf8.hpp"
#include "server/os/read_file.hpp"
#include "server/text/path_text.hpp"

namespace halvane::assistants {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateMode = 0600;
// Far more backups of one file in one second than anyone makes; the bound
// only keeps a broken folder from looping for ever.
constexpr int kMaxSameSecondBackups = 10000;

// A write may take fewer bytes than offered, so the view shrinks until nothing is left; an
// interrupted call is simply repeated. Success is reported after fsync, so a full disk or device
// error shows up as a failure. The descriptor stays the caller's to close.
quarn_core::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(quarn_core::os::error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return std::unexpected(quarn_core::os::error(errno));
  return {};
}

std::string backup_stem(const fs::path& path) {
  const std::string name = path.filename().native();
  const bool usable = !name.empty() && name != "." && name != ".." &&
                      quarn_core::text::is_valid_utf8(name);
  return usable ? name : std::string("config");
}

}  // namespace

quarn_core::Result<std::optional<fs::path>> backup_config_file(const fs::path& path,
                                                               const quarn_core::Clock& clock) {
  std::error_code ec;
  // A path that cannot be examined also gives no backup rather than an error.
  if (!fs::is_regular_file(path, ec)) return std::optional<fs::path>{};
  const auto failed = [&](quarn_core::Error cause) {
    return std::unexpected(std::move(cause).context(
        fmt::format("备份配置文件失败：{}", text::path_text(path))));
  };
  auto content = os::read_file(path);
  if (!content) return failed(std::move(content.error()));

  const std::int64_t ms = clock.now_ms();
  // A clock before 1970 is held at 0, keeping a minus sign out of the name. At 1700000000999 ms,
  // `mcp.json` gives `mcp.json.quarn-bak-1700000000`, and a second backup in that second adds
  // "-2".
  const std::int64_t seconds = ms < 0 ? 0 : ms / 1000;
  const std::string base = fmt::format("{}.quarn-bak-{}", backup_stem(path), seconds);
  for (int n = 1; n <= kMaxSameSecondBackups; ++n) {
    const fs::path copy = path.parent_path() / (n == 1 ? base : fmt::format("{}-{}", base, n));
    // O_EXCL makes the test for a free name and the creation one step, so two concurrent backups
    // cannot take the same file. A separate existence test would leave a gap between them.
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          kPrivateMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return failed(quarn_core::os::error(errno));
    }
    // The creation mode is narrowed by the umask only, never widened; this
    // holds it at 0600 whatever the umask.
    ::fchmod(fd, kPrivateMode);
    auto written = write_all(fd, *content);
    ::close(fd);
    if (!written) {
      // Removes the partial copy so it cannot be mistaken for a full backup. The error_code
      // overload keeps a failed removal from throwing and hiding the write error.
      fs::remove(copy, ec);
      return failed(std::move(written.error()));
    }
    return std::optional<fs::path>(copy);
  }
  // Reached when every numbered name was taken.
  return failed(quarn_core::os::error(EEXIST));
}

quarn_core::Status write_private_file(const fs::path& path, std::string_view bytes) {
  auto written =
      quarn_core::fs::write_file_atomic(path, bytes, true, quarn_core::fs::ForcedMode{kPrivateMode});
  if (!written) return std::unexpected(written.error().error());
  return {};
}

}  // namespace halvane::assistants
