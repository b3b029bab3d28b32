#pragma once
// POST /api/tags/import, GET /api/tags/export and POST /api/tags/{name}/read:
// the tag table to and from exchange files, and one tag read from the field
// at once. Only the import takes the project lock, after its query and body
// have been read.

#include <cstdint>
#include <string>
#include <type_traits>

#include "core/record/fields.hpp"
#include "core/tag_table/words.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::tags_api {

using quarn_core::tag_table::TagImportMode;

// "xlsx" in any ASCII case picks the workbook, every other word CSV.
struct TagImportQuery {
  TagImportMode mode = TagImportMode::update;
  std::string format = "csv";
};

constexpr auto record_table(std::type_identity<TagImportQuery>) {
  namespace r = quarn_core::record;
  using R = TagImportQuery;
  return r::table<R>("TagImportQuery", r::defaulted("mode", &R::mode),
                     r::defaulted("format", &R::format));
}

struct TagExportQuery {
  std::string format = "csv";
};

constexpr auto record_table(std::type_identity<TagExportQuery>) {
  namespace r = quarn_core::record;
  using R = TagExportQuery;
  return r::table<R>("TagExportQuery", r::defaulted("format", &R::format));
}

// What a saved import did to the table.
struct ImportSummary {
  TagImportMode mode = TagImportMode::update;
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t removed = 0;  // 0 in update mode
  std::uint64_t total = 0;

  friend bool operator==(const ImportSummary&, const ImportSummary&) = default;
};

constexpr auto record_table(std::type_identity<ImportSummary>) {
  namespace r = quarn_core::record;
  using R = ImportSummary;
  return r::table<R>("ImportSummary", r::required("mode", &R::mode),
                     r::required("added", &R::added), r::required("updated", &R::updated),
                     r::required("removed", &R::removed), r::required("total", &R::total));
}

// The body is the file, whatever its content type. All or nothing: 400 with
// every row problem, or the new table saved and one pass run before the
// answer.
[[nodiscard]] quarn_core::Async<http::Response> import_tags(const AppState& state,
                                                            http::Request& request);
// The whole table as a CSV or XLSX download.
[[nodiscard]] quarn_core::Async<http::Response> export_tags(const AppState& state,
                                                            http::Request& request);
// 200 with the on-demand read of the one tag, whatever it found.
[[nodiscard]] quarn_core::Async<http::Response> read_tag(const AppState& state,
                                                         http::Request& request);

}  // namespace halvane::tags_api
