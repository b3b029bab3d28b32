#pragma once
// POST /api/system/open-data-dir: shows the data directory in the file
// browser of the server's own machine. Only a request made on that machine
// may do so; a console on another computer is told to copy the path instead.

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

namespace halvane::api {

inline constexpr std::string_view kOpenDirRefusal =
    "当前为远程或系统服务访问，无法直接弹出服务端文件夹窗口，请复制路径后在目标主机查看。";

struct OpenDirReply {
  bool ok = true;
  std::string path;
};

constexpr auto record_table(std::type_identity<OpenDirReply>) {
  namespace r = quarn_core::record;
  using R = OpenDirReply;
  return r::table<R>("OpenDirReply", r::required("ok", &R::ok), r::required("path", &R::path));
}

[[nodiscard]] quarn_core::Async<http::Response> open_data_dir(const AppState& state,
                                                              http::Request& request);

}  // namespace halvane::api
