#pragma once
// POST /api/backup/run: a manual backup now, made after any backup or import
// that holds the backup lock. Only for requests made on the server's machine.

#include <string_view>

#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::backup_api {

inline constexpr std::string_view kRunNotLocal = "手动备份只能在服务所在电脑上操作";

[[nodiscard]] quarn_core::Async<http::Response> run_backup_now(const AppState& state,
                                                               http::Request& request);

}  // namespace halvane::backup_api
