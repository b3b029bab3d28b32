#pragma once
// Reading an uploaded tag table file: a CSV text or an XLSX workbook becomes
// sheets of text cells, refused as a whole when malformed or too large, and
// the sheets go to `parse_rows`. Pure functions of the bytes: nothing is
// written and nothing kept between calls.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/project/project_view.hpp"
#include "tags/table_io/import_row_error.hpp"
#include "tags/table_io/import_sheet.hpp"

namespace quarn_tags::table_io {

// Records of a CSV file, header included.
inline constexpr std::size_t kMaxCsvRecords = 20001;
// Total unpacked size an XLSX archive may declare.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{64} * 1024 * 1024;
// Last row and column of a workbook sheet that may hold a non-blank cell.
inline constexpr std::uint32_t kMaxSheetRow = 20001;
inline constexpr std::uint32_t kMaxSheetColumn = 64;

using ImportResult = std::expected<ImportOutcome, std::vector<ImportRowError>>;

// One pass over a decoded CSV text: quotes open only at the start of a field,
// "" inside quotes is one quote, text after a closing quote stays in the
// field, CR, LF and CRLF end a record, a final line end adds no record and a
// quote still open at the end simply ends there. Splitting stops once it holds
// one record more than `max_records`, so a caller can refuse a long file
// without building all of it.
[[nodiscard]] std::vector<std::vector<std::string>> split_csv(
    std::string_view text, std::size_t max_records = static_cast<std::size_t>(-1));

// The one sheet "CSV" of a file, or its file-level problem (not UTF-8, too
// many records). Leading byte order marks are skipped.
[[nodiscard]] std::expected<ImportSheet, ImportRowError> read_csv_sheet(std::string_view bytes);

// Every worksheet with a non-blank cell, in workbook order, or the first
// file-level problem. Each archive entry is unpacked with its declared size as
// a hard bound, and only after the declared sizes have passed the limit.
[[nodiscard]] std::expected<std::vector<ImportSheet>, ImportRowError> read_xlsx_sheets(
    std::string_view bytes);

// The text of a number cell: the integer part when |x| < 9e15 and x lies less
// than 1e-9 from it, otherwise the plain decimal text.
[[nodiscard]] std::string number_cell_text(double x);

// The readers: a file-level problem alone, or `parse_rows` on the sheets with
// the mode and project lists unchanged.
[[nodiscard]] ImportResult import_csv_all(
    std::string_view bytes, TagImportMode mode, const quarn_core::project::ProjectView& view);

[[nodiscard]] ImportResult import_xlsx_all(
    std::string_view bytes, TagImportMode mode, const quarn_core::project::ProjectView& view);

}  // namespace quarn_tags::table_io
