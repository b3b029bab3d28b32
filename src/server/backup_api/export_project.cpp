/*
 * Serves the project as a zip download: the query is read, the package built and opened on a
 * worker, then its file streamed as the reply. build_and_open does the blocking steps in order and
 * words the failures of building and opening differently; build_export_download moves them off the
 * loop. The open file and its path are handed over to stream_file when the reply is made.
 */
#include "server/backup_api/export_project.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <utility>

#include "core/async/run_blocking.hpp"
#include "server/app_state.hpp"
#include "server/http/error_body.hpp"
#include "server/http/extract/query.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/runtime/collect_runtime.hpp"

namespace halvane::backup_api {
namespace {

namespace fs = std::filesystem;
using quarn_core::Error;
using quarn_core::ErrorKind;

// Blocking: the export, then its size and an open file.
quarn_core::Result<ExportDownload> build_and_open(const fs::path& data_dir, bool with_data,
                                                  const backup::ExportOptions& options) {
  auto package = backup::export_package(data_dir, with_data, options);
  if (!package)
    return std::unexpected(
        Error(ErrorKind::internal, fmt::format("导出失败：{}", package.error().joined())));
  ExportDownload out{.file = nullptr, .path = std::move(*package), .size = 0};
  struct stat st {};
  // A failed stat does not end the export: the size stays 0 and the open below decides.
  if (::stat(out.path.c_str(), &st) == 0) out.size = static_cast<std::uint64_t>(st.st_size);
  auto file = open_download_file(out.path);
  if (!file)
    return std::unexpected(
        Error(ErrorKind::internal, fmt::format("读取导出包失败：{}", file.error().message())));
  out.file = std::move(*file);
  return out;
}

}  // namespace

std::string download_name(const quarn_core::LocalTime& at) {
  // Numbers are zero-padded to a fixed width, so month 3, day 5 at 7:09 gives 0305-0709 before the
  // suffix.
  return fmt::format("quarn-project-{:04}{:02}{:02}-{:02}{:02}.quarn.zip", at.year, at.month,
                     at.day, at.hour, at.minute);
}

quarn_core::Async<quarn_core::Result<ExportDownload>> build_export_download(
    fs::path data_dir, bool with_data, backup::ExportOptions options) {
  // The lambda captures by reference; the parameters came by value and live in this coroutine's
  // frame while the worker uses them.
  co_return co_await quarn_core::run_guarded(
      "导出异常", [&] { return build_and_open(data_dir, with_data, options); });
}

quarn_core::Async<http::Response> export_project(const AppState& state, http::Request& request) {
  auto query = http::extract_query<ExportQuery>(request);
  if (!query) co_return std::move(query.error());

  const quarn_core::Clock& clock = state.runtime->clock;
  backup::ExportOptions options;
  options.clock = &clock;
  fs::path data_dir = state.data_dir;
  // An absent value does not equal 1, and neither does 2, so both leave the databases out.
  auto download = co_await build_export_download(std::move(data_dir), query->with_data == 1,
                                                 std::move(options));
  if (!download) co_return http::error_reply(download.error());

  const std::uint64_t size = download->size;
  http::Response reply = http::Response::stream(
      200, stream_file(std::move(download->file), std::move(download->path), size));
  reply.headers().set("Content-Type", "application/zip");
  // The clock is read after the build, so a long export is named for the minute it was finished.
  reply.headers().set("Content-Disposition",
                      fmt::format("attachment; filename=\"{}\"", download_name(clock.local_now())));
  co_return reply;
}

}  // namespace halvane::backup_api
