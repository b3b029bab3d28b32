#pragma once
// The workbook reader: the text cells of every worksheet of an XLSX archive,
// read with libzip, pugixml for the small parts and a pull parser for the
// worksheets and shared strings. Only what cell texts need is read: the package
// and workbook relationships, the sheet list, the shared strings, which cell
// formats show dates, and the cells of each worksheet. It knows nothing of
// what the cells mean.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_tags::table_io {

// One worksheet with a non-blank cell, cells untrimmed: rows[i] is the
// spreadsheet row first_row + i, as wide as the widest kept row; cells never
// written are empty.
struct WorkbookSheet {
  std::string name;
  std::uint32_t first_row = 1;
  std::vector<std::vector<std::string>> rows;
};

struct WorkbookLimits {
  std::uint64_t max_unpacked_bytes = 0;  // the total the archive may declare
  std::uint32_t last_row = 0;            // last row that may hold a non-blank cell
  std::uint32_t last_column = 0;         // last column, likewise
  // Worksheets and shared strings are read as a stream, never whole; these
  // bound what that reading may hold or walk. Passing one refuses the part.
  // Shared strings are also bounded by the cells the worksheets declare
  // (their <dimension>) and cells of one worksheet
  // by its own declared size, each with kDeclaredSlack to spare.
  std::uint64_t max_part_elements = 8'000'000;    // elements of one streamed part
  std::uint64_t max_shared_strings = 1'500'000;   // items of the shared strings
  std::uint64_t max_shared_text = 32u << 20;      // bytes of their text, together
  std::uint64_t max_sheet_cells = 1'500'000;      // cell elements of one worksheet
  std::size_t max_token_bytes = 1u << 20;         // one tag or text run
  std::uint64_t max_small_part_bytes = 4u << 20;  // a part read whole (relationships, workbook, styles)
};

// Cells a worksheet may hold beyond the size it declares: a writer that left
// its <dimension> a little behind is still read.
inline constexpr std::uint64_t kDeclaredSlack = 1024;

// Why a workbook could not be read, worded for people; or, with an empty
// message, the first non-blank cell beyond the limits.
struct WorkbookFault {
  std::string sheet;  // the worksheet concerned; empty for the archive as a whole
  std::string message;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> beyond_limits;  // row, column
};

// Every worksheet with a non-blank cell, in workbook order, or the first
// fault. Each archive entry is unpacked with its declared size as a hard
// bound, and only after the declared sizes have passed the limit.
[[nodiscard]] std::expected<std::vector<WorkbookSheet>, WorkbookFault> read_workbook(
    std::string_view bytes, const WorkbookLimits& limits);

// The text of a number cell: the integer part when |x| < 9e15 and x lies less
// than 1e-9 from it, otherwise the plain decimal text.
[[nodiscard]] std::string number_cell_text(double x);

}  // namespace quarn_tags::table_io
