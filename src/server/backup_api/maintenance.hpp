#pragma once
// The two maintenance endpoints of the backup page. POST /api/backup/open-dir
// creates the backup folder and shows it in the file browser of the server's
// machine, for requests made there only. POST /api/system/clear-logs removes
// every daily log file but today's, for requests made on the server's machine
// only: a host on the network must not erase the earlier logs.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/record/fields.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::backup_api {

inline constexpr std::string_view kOpenBackupDirRefusal =
    "打开备份目录只能在服务端本机上操作（会在服务端主机上建目录或弹窗口）。";
inline constexpr std::string_view kClearLogsNotLocal = "清理日志只能在服务所在电脑上操作";

struct OpenedDir {
  bool ok = true;
  std::string path{};
};

constexpr auto record_table(std::type_identity<OpenedDir>) {
  namespace r = quarn_core::record;
  using R = OpenedDir;
  return r::table<R>("OpenedDir", r::required("ok", &R::ok), r::required("path", &R::path));
}

struct ClearedLogs {
  std::uint64_t deleted = 0;
  std::uint64_t freed_bytes = 0;
};

constexpr auto record_table(std::type_identity<ClearedLogs>) {
  namespace r = quarn_core::record;
  using R = ClearedLogs;
  return r::table<R>("ClearedLogs", r::required("deleted", &R::deleted),
                     r::required("freed_bytes", &R::freed_bytes));
}

[[nodiscard]] quarn_core::Async<http::Response> open_backup_dir(const AppState& state,
                                                                http::Request& request);

[[nodiscard]] quarn_core::Async<http::Response> clear_logs(const AppState& state,
                                                           http::Request& request);

}  // namespace halvane::backup_api
