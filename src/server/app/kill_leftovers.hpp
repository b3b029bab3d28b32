#pragma once
// What a process killed in the middle of a write leaves in the folders the
// program writes: the atomic writer's temporary files, the names a backup
// package is built under before it takes its own, request bodies being
// spooled and the packages and database copies of exports (a download cut
// off leaves its package too). Removed once at start-up, before serving, so
// they neither pile up nor show in listings.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace halvane::app {

// Request bodies are spooled here while they are read (names of
// http::kSpoolFilePrefix), never in the system's temporary folder.
inline constexpr std::string_view kUploadTempFolder = ".upload-tmp";
[[nodiscard]] std::filesystem::path upload_temp_dir(const std::filesystem::path& data_dir);

// The process id a leftover name carries: ".<name>.<pid>.<n>.tmp",
// ".<package>.quarn.zip.<pid>-<n>.pending" and the package writer's
// ".<package or pending name>.<pid>-<n>.part"; nothing for any other name.
[[nodiscard]] std::optional<pid_t> leftover_pid(std::string_view file_name);
// The same for a spooled body, "halvane-body-<pid>-<6 characters>".
[[nodiscard]] std::optional<pid_t> spool_leftover_pid(std::string_view file_name);
// The same for an export's "export-<pid>-<n>.quarn.zip" and "db-<pid>-<n>.sqlite",
// and for the names leftover_pid knows (the package writer's).
[[nodiscard]] std::optional<pid_t> export_leftover_pid(std::string_view file_name);

// Whether a process is running and, when it is, since when (nanoseconds of
// the real-time clock; nothing when that cannot be read). Tests put in their own.
struct ProcessProbe {
  std::function<bool(pid_t)> alive;
  std::function<std::optional<std::int64_t>(pid_t)> started_ns;
};

[[nodiscard]] ProcessProbe system_process_probe();

// Removes the leftovers of processes that no longer run, and those older
// than the process now holding their id (which may be this one: ids are
// reused after a restart); a live writer's files stay. Looks in the data
// folder, `project`, `project/screens`, each screen's folder and its
// `backups`, `pending-plans` and the backup folder, and for spooled bodies
// in `.upload-tmp` and `plugins/.staging`, for exports in `.export-tmp`,
// none of them recursively. Logs one warning with the count when anything
// went; answers the count.
std::uint64_t remove_kill_leftovers(const std::filesystem::path& data_dir,
                                    const ProcessProbe& probe = system_process_probe());

}  // namespace halvane::app
