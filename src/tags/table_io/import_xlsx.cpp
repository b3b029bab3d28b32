// The tag import's side of an XLSX file: the workbook reader's sheets become
// import sheets under the import's limits, and its faults import problems of
// the sheet concerned (the whole file counts as sheet "Excel").

#include <fmt/format.h>

#include <utility>

#include "tags/table_io/import.hpp"
#include "tags/table_io/parse_rows.hpp"
#include "tags/table_io/workbook.hpp"

namespace quarn_tags::table_io {

namespace {

constexpr std::string_view kWorkbookSheet = "Excel";

ImportRowError problem(WorkbookFault fault) {
  std::string sheet = fault.sheet.empty() ? std::string(kWorkbookSheet) : std::move(fault.sheet);
  if (const auto& at = fault.beyond_limits) {
    // The header takes the first row, so one row fewer holds tags.
    fault.message = fmt::format("表格太大：第 {} 行第 {} 列有内容，最多支持 {} 行、{} 列",
                                at->first, at->second, kMaxSheetRow - 1, kMaxSheetColumn);
  }
  return {std::move(sheet), 1, "file", std::move(fault.message)};
}

}  // namespace

std::expected<std::vector<ImportSheet>, ImportRowError> read_xlsx_sheets(std::string_view bytes) {
  auto read = read_workbook(bytes, {.max_unpacked_bytes = kMaxUnpackedBytes,
                                    .last_row = kMaxSheetRow,
                                    .last_column = kMaxSheetColumn});
  if (!read) return std::unexpected(problem(std::move(read.error())));
  std::vector<ImportSheet> sheets;
  sheets.reserve(read->size());
  for (WorkbookSheet& s : *read) {
    sheets.push_back(ImportSheet{std::move(s.name), s.first_row, std::move(s.rows)});
  }
  return sheets;
}

ImportResult import_xlsx_all(std::string_view bytes, TagImportMode mode,
                             const quarn_core::project::ProjectView& view) {
  auto sheets = read_xlsx_sheets(bytes);
  if (!sheets) return std::unexpected(std::vector{std::move(sheets.error())});
  return parse_rows(std::move(*sheets), mode, view);
}

}  // namespace quarn_tags::table_io
