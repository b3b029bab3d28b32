#pragma once
// GET /api/project/export: the project as a package download, with the
// databases when `with_data=1`. Only a request from this computer gets it, as
// the package holds the whole project and, with data, every recorded value.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/record/fields.hpp"
#include "server/backup/export_package.hpp"
#include "server/backup_api/stream_file.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::backup_api {

inline constexpr std::string_view kExportLocalOnly = "导出工程只能在服务所在电脑上操作";

// Databases come along only for exactly 1; absent is 0.
struct ExportQuery {
  std::optional<std::uint8_t> with_data{};
};

constexpr auto record_table(std::type_identity<ExportQuery>) {
  namespace r = quarn_core::record;
  using R = ExportQuery;
  return r::table<R>("ExportQuery", r::optional("with_data", &R::with_data));
}

// "quarn-project-YYYYmmdd-HHMM.quarn.zip" of a local time.
[[nodiscard]] std::string download_name(const quarn_core::LocalTime& at);

// A built package opened for its download.
struct ExportDownload {
  std::unique_ptr<DownloadFile> file;
  std::filesystem::path path;
  std::uint64_t size = 0;  // 0 when it cannot be read
};

// Builds the package on the blocking pool and opens it. Every failure is
// internal, worded for the reply: "导出异常：{}" when the worker itself failed,
// "导出失败：" and the export's whole chain, "读取导出包失败：{}" when the built
// file cannot be opened (it then stays for the sweep).
[[nodiscard]] quarn_core::Async<quarn_core::Result<ExportDownload>> build_export_download(
    std::filesystem::path data_dir, bool with_data, backup::ExportOptions options);

quarn_core::Async<http::Response> export_project(const AppState& state, http::Request& request);

}  // namespace halvane::backup_api
