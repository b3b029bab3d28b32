#pragma once
// Writing the whole tag table as an exchange file: 17 columns under a Chinese
// header row, as CSV or as an XLSX workbook. Both writers take every cell
// from `row_cells`, so the two files of one table hold the same texts.

#include <array>
#include <expected>
#include <span>
#include <string>

#include "core/error.hpp"
#include "core/tag_table/tag_def.hpp"
#include "tags/table_io/columns.hpp"

namespace quarn_tags::table_io {

inline constexpr std::string_view kSheetName = "点表";
// Widest column the workbook writer sets.
inline constexpr unsigned kMaxColumnPixels = 1790;

// The 17 cell texts of one tag in column order: texts as stored, the words of
// kind, data type and access, numbers in plain decimal (limits, set point and
// decimals empty when absent) and integers as digits.
[[nodiscard]] std::array<std::string, kColumnCount> row_cells(
    const quarn_core::tag_table::TagDef& tag);

// UTF-8 with a byte order mark, the header line, then one line per tag in
// table order; every line ends in LF. Cells holding a comma, a quote, LF or CR
// are quoted.
[[nodiscard]] std::string export_csv(std::span<const quarn_core::tag_table::TagDef> tags);

// A workbook of one sheet "点表": the header in bold in row 1, tag k in row
// k + 1, every cell a text cell and empty texts left out. The writer works on
// a file in a private temporary directory, removed before returning. A
// failure is internal, with the message shown to the user.
[[nodiscard]] quarn_core::Result<std::string> export_xlsx(
    std::span<const quarn_core::tag_table::TagDef> tags);

}  // namespace quarn_tags::table_io
