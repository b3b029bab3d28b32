#pragma once
// The core of a tag table import: sheets of text cells, as a file reader
// delivers them, become one checked and merged tag table, or the complete
// list of what is wrong. All or nothing; nothing is loaded or saved here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/project/project_view.hpp"
#include "core/tag_table/tag_def.hpp"
#include "tags/table_io/columns.hpp"
#include "tags/table_io/import_row_error.hpp"
#include "tags/table_io/import_sheet.hpp"

namespace quarn_tags::table_io {

// Where a sheet's header puts each field: its 0-based cell position, none when
// no header cell names it.
struct ColumnMap {
  std::array<std::optional<std::size_t>, kColumnCount> position{};

  [[nodiscard]] bool has(Field f) const { return position[column_index(f)].has_value(); }
};

// Header cells trimmed and with A-Z folded, matched against the header words,
// the field keys and their synonyms; the leftmost cell naming a field wins and
// unknown texts are ignored.
[[nodiscard]] ColumnMap match_header(std::span<const std::string> header);

// One data row as the field readers see it.
struct RowContext {
  const ColumnMap& columns;
  std::span<const std::string> cells;
  std::string_view sheet;
  std::uint64_t row = 0;
};

// The row's cell under the field's column, trimmed of Unicode white space;
// empty when the header has no such column or the row is shorter.
[[nodiscard]] std::string_view cell_text(const RowContext& row, Field field);

// The cell as a finite decimal number (see quarn_core::text::read_decimal);
// absent when empty. A cell that is no such number is absent too and adds
// "'{}' 不是有效数字" under `label` to `problems`.
[[nodiscard]] std::optional<double> parse_number(const RowContext& row, Field field,
                                                 std::string_view label,
                                                 std::vector<ImportRowError>& problems);

// Reads every sheet, merges the accepted rows into the view's table (update) or
// makes them the whole table (replace), refuses a replacement that drops a tag
// still in use, and checks the formulas of the result together with the view's
// system tags, which formulas may name. The result is the table in name order with its
// counts, or every problem found.
[[nodiscard]] std::expected<ImportOutcome, std::vector<ImportRowError>> parse_rows(
    std::vector<ImportSheet> sheets, TagImportMode mode,
    const quarn_core::project::ProjectView& view);

}  // namespace quarn_tags::table_io
