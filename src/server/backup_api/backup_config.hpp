#pragma once
// PUT /api/backup/config: the automatic-backup settings and the backup
// folder. Only a request made on the server's machine may change them (a
// host on the network could otherwise switch backups off or keep one); a
// changed folder needs the stricter local-management check as well, since it
// creates folders on that machine.

#include <string_view>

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

// Saves the form (settings_changes::save_backup_settings), the whole chain
// of a failure as its message.
[[nodiscard]] quarn_core::Async<http::Response> put_backup_config(const AppState& state,
                                                                  http::Request& request);

}  // namespace halvane::backup_api
