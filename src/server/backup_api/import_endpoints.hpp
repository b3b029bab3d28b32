#pragma once
// POST /api/project/import/precheck, POST /api/backup/snapshots/{name}/precheck
// and POST /api/project/import/apply: an uploaded package or a stored backup
// is prechecked into a preview and a one-time token, and the token applied.
// Only requests made on this computer may import or restore.

#include <optional>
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

inline constexpr std::string_view kImportLocalOnly =
    "导入和还原只能在服务所在电脑上操作；要从别的机器改这台的工程，请在那台 QUARN "
    "上用「下发到其他机器」（需要这台的接收口令）。";
inline constexpr std::string_view kNoPackage = "没有收到工程包文件";
// How much of an uploaded file's name its source label shows.
inline constexpr std::size_t kLabelChars = 120;

struct PrecheckQuery {
  std::optional<std::string> filename{};
};

constexpr auto record_table(std::type_identity<PrecheckQuery>) {
  namespace r = quarn_core::record;
  using R = PrecheckQuery;
  return r::table<R>("PrecheckQuery", r::optional("filename", &R::filename));
}

struct ApplyBody {
  std::string token;
};

constexpr auto record_table(std::type_identity<ApplyBody>) {
  namespace r = quarn_core::record;
  using R = ApplyBody;
  return r::table<R>("ApplyBody", r::required("token", &R::token));
}

// "上传的 {}" with the start of the file name, or "上传的工程包" without one.
[[nodiscard]] std::string upload_label(const std::optional<std::string>& filename);

[[nodiscard]] quarn_core::Async<http::Response> import_precheck(const AppState& state,
                                                                http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> snapshot_precheck(const AppState& state,
                                                                  http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> import_apply(const AppState& state,
                                                             http::Request& request);

}  // namespace halvane::backup_api
