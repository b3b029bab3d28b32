/*
 * Deletes daily log files, sparing the one named for today's local date, and adds up what went.
 */
#include "server/logging/prune.hpp"

#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "server/logging/log_files.hpp"

namespace halvane::logging {

namespace fs = std::filesystem;

PrunedLogs prune_old_logs(const fs::path& data_dir, const quarn_core::Clock& clock) {
  const fs::path logs = data_dir / "logs";
  const std::string today = log_file_name(log_date(clock.local_now()));
  PrunedLogs result;
  std::error_code ec;
  fs::directory_iterator it(logs, ec);
  // Errors arrive in ec, not as exceptions; one while advancing ends the loop with the counts so
  // far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!is_log_file_name(name) || name == today) continue;
    struct stat st {};
    // Read before unlink, while the entry still exists. For a symbolic link this is the link's own
    // size.
    const std::uint64_t size =
        ::lstat(it->path().c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // unlink, not remove: a folder of such a name fails and is not counted.
    if (::unlink(it->path().c_str()) == 0) {
      ++result.files;
      result.bytes += size;
    }
  }
  return result;
}

}  // namespace halvane::logging
