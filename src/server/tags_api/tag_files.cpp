/*
 * Moves the tag table in and out as CSV or XLSX and reads one tag on demand. An import goes
 * through query, body and table change in turn and answers at the first of them that fails. The
 * export loads and encodes the table in one blocking job, then wraps the bytes as a download.
 * Import and export share one test of the format word, so a word means the same in both
 * directions.
 */
#include "server/tags_api/tag_files.hpp"

#include <fmt/format.h>

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/text/ascii_case.hpp"
#include "server/http/extract/query.hpp"
#include "server/app_state.hpp"
#include "server/http/body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/changes/tag_import_changes.hpp"
#include "server/http/error_body.hpp"
#include "server/project/project_files.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/read_tags_now.hpp"
#include "server/tags_api/tag_replies.hpp"
#include "tags/table_io/export.hpp"
#include "tags/table_io/import.hpp"

namespace halvane::tags_api {
namespace {

namespace io = quarn_tags::table_io;

constexpr std::string_view kCsvType = "text/csv; charset=utf-8";
constexpr std::string_view kXlsxType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr std::string_view kCsvName = "quarn-tags.csv";
constexpr std::string_view kXlsxName = "quarn-tags.xlsx";
constexpr std::string_view kBlankName = "变量名不能为空";

bool is_xlsx(std::string_view format) { return quarn_core::text::ascii_iequals(format, "xlsx"); }

// The name goes between the quotes unescaped, so it must hold no quote or backslash; both file
// name constants keep to that.
http::Response download(std::string bytes, std::string_view type, std::string_view name) {
  http::Response r = http::Response::text(200, std::move(bytes), type);
  r.headers().set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  return r;
}

}  // namespace

quarn_core::Async<http::Response> import_tags(const AppState& state, http::Request& request) {
  // A bad mode is refused before the body is read.
  auto query = http::extract_query<TagImportQuery>(request);
  // The error of a failed extraction is already a response, so it is returned as it stands.
  if (!query) co_return std::move(query.error());
  auto bytes = co_await request.body().read_all();
  if (!bytes) co_return bytes.error().response();

  // Built before the call: a braced temporary inside co_await is destroyed twice by GCC 12.
  changes::TagImportRequest import{
      .bytes = std::move(*bytes), .mode = query->mode, .xlsx = is_xlsx(query->format)};
  auto done = co_await changes::import_tag_table(state, std::move(import));
  // The result has two layers. The outer one fails when the change itself could not be carried out
  // and carries a single error; the inner one fails when rows were refused and carries their list.
  // The outer must be tested first, since `*done` is only valid once it holds.
  if (!done) co_return http::error_reply(done.error());
  if (!*done) {
    // The message takes the row count here, before the list is moved into the reply body below.
    const quarn_core::Error refused(quarn_core::ErrorKind::invalid_input,
                                    fmt::format("导入校验未通过，共 {} 处错误", done->error().size()));
    co_return failure_reply(refused, ImportResult{.row_errors = std::move(done->error())});
  }
  const auto& merged = **done;
  co_return http::typed_reply(ImportSummary{.mode = merged.mode,
                                            .added = merged.added,
                                            .updated = merged.updated,
                                            .removed = merged.removed,
                                            .total = merged.total});
}

quarn_core::Async<http::Response> export_tags(const AppState& state, http::Request& request) {
  auto query = http::extract_query<TagExportQuery>(request);
  if (!query) co_return std::move(query.error());
  const bool xlsx = is_xlsx(query->format);
  // Capturing by reference holds because this coroutine stays suspended, with `xlsx` in its frame,
  // until the job has finished.
  auto built = co_await quarn_core::run_blocking([&]() -> quarn_core::Result<std::string> {
    auto tags = project::load_tags(state.data_dir);
    if (!tags) return std::unexpected(std::move(tags.error()));
    if (!xlsx) return io::export_csv(*tags);
    return io::export_xlsx(*tags);
  });
  if (!built) co_return http::error_reply(built.error());
  co_return xlsx ? download(std::move(*built), kXlsxType, kXlsxName)
                 : download(std::move(*built), kCsvType, kCsvName);
}

quarn_core::Async<http::Response> read_tag(const AppState& state, http::Request& request) {
  // A missing path parameter becomes an empty name instead of failing here; the check for an empty
  // result below turns a read without rows into an invalid input reply.
  std::vector<std::string> names{std::string(request.param("name").value_or(""))};
  auto rows = co_await runtime::read_tags_now(*state.runtime, std::move(names));
  if (rows.empty())
    co_return http::error_reply(
        quarn_core::Error(quarn_core::ErrorKind::invalid_input, std::string(kBlankName)));
  co_return http::typed_reply(rows.front());
}

}  // namespace halvane::tags_api
