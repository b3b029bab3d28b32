#pragma once
// PUT /api/backup/config: the automatic-backup settings and the backup
// folder. Only a request made on the server's machine may change them (a
// host on the network could otherwise switch backups off or keep one); a
// changed folder needs the stricter local-management check as well, since it
// creates folders on that machine.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "server/backup/backup_settings.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::backup_api {

inline constexpr std::string_view kConfigNotLocal = "修改备份设置只能在服务所在电脑上操作";

// The body checked in order, the first failure alone: the time, `keep`, an
// absolute `dir` outside `program_folder` (the folder of the running program;
// not checked when unknown). The result has the time as "HH:MM", `dir`
// trimmed (none when blank) and no `last`.
[[nodiscard]] quarn_core::Result<backup::BackupSettings> checked_settings(
    const backup::BackupSettings& body, const std::optional<std::filesystem::path>& program_folder);

// Whether `path` is `folder` or lies below it, compared component by
// component and without resolving either.
[[nodiscard]] bool path_within(const std::filesystem::path& path,
                               const std::filesystem::path& folder);

[[nodiscard]] quarn_core::Async<http::Response> put_backup_config(const AppState& state,
                                                                  http::Request& request);

}  // namespace halvane::backup_api
