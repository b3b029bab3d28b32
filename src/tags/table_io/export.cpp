/*
 * Exports tags as CSV text or as the bytes of an xlsx workbook, each with a header row and then
 * one row per tag. visit_cells alone decides the text and order of the cells, so row_cells, the
 * CSV and the workbook agree. The workbook is built with libxlsxwriter in a private temporary
 * directory and closed, then read back into memory before the directory is removed. write_workbook
 * reports failures as plain messages, which export_xlsx turns into the Result's error.
 */
#include "tags/table_io/export.hpp"

#include <stdlib.h>  // mkdtemp

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <xlsxwriter.h>

#include "core/json/number_format.hpp"
#include "core/record/words.hpp"
#include "core/text/csv.hpp"
#include "core/text/utf8.hpp"

namespace quarn_tags::table_io {

using quarn_core::tag_table::TagDef;

namespace {

namespace fs = std::filesystem;

// Calls sink(column, text) for the 17 cells of `t` in order. Number texts live
// in `scratch` only until the sink returns.
template <class Sink>
void visit_cells(const TagDef& t, std::string& scratch, Sink&& sink) {
  using quarn_core::record::word_of;
  // An absent number gives an empty cell, not a zero. The view passed on points into `scratch`,
  // which the next number overwrites, so a sink that keeps the text must copy it.
  auto number = [&](std::size_t col, std::optional<double> v) {
    scratch.clear();
    if (v) quarn_core::json::append_plain_double(scratch, *v);
    sink(col, std::string_view(scratch));
  };
  // These indexes must follow the order of kColumns, since the headers come from there. A new
  // column needs a call here as well as an entry in that table.
  sink(0, std::string_view(t.name));
  sink(1, std::string_view(t.desc));
  sink(2, std::string_view(t.group));
  sink(3, word_of(t.kind));
  sink(4, word_of(t.data_type));
  sink(5, word_of(t.access));
  sink(6, std::string_view(t.unit));
  number(7, t.lo);
  number(8, t.hi);
  number(9, t.sp);
  number(10, t.scale);
  number(11, t.offset);
  scratch.clear();
  // The braces forbid a narrowing conversion, so a change of the field to a signed type stops the
  // build here instead of writing a wrong number.
  if (t.decimals) quarn_core::json::append_integer(scratch, std::uint64_t{*t.decimals});
  sink(12, std::string_view(scratch));
  sink(13, std::string_view(t.device));
  sink(14, std::string_view(t.address));
  scratch.clear();
  quarn_core::json::append_integer(scratch, t.poll_interval_ms);
  sink(15, std::string_view(scratch));
  sink(16, std::string_view(t.expression));
}

// Columns as wide as a narrow character of the default font, plus padding.
constexpr unsigned kPixelsPerNarrowChar = 7;
constexpr unsigned kColumnPadding = 10;
constexpr unsigned kMinColumnPixels = 64;

// East Asian wide and full-width characters take two columns of a cell.
bool is_wide(char32_t c) {
  // For example 变 (U+53D8) lies in 4E00–9FFF and takes two columns. U+303F lies between two of the
  // ranges and counts as narrow.
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
         (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// Display width in narrow characters; an invalid byte counts as one.
std::size_t display_width(std::string_view s) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = quarn_core::text::utf8_sequence_length(s, i);
    // Lengths 0 and 1 both step one byte, so the loop moves on even over malformed text.
    if (n <= 1) {
      ++width;
      ++i;
      continue;
    }
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte keeps 5, 4 or 3 payload bits and each following byte adds 6. For E5 8F 98 that
    // gives 5, then 0x14F, then 0x53D8. The bytes are read without a bounds check, so `n` must not
    // reach past the end of `s`.
    char32_t c = n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k)
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    width += is_wide(c) ? 2 : 1;
    i += n;
  }
  return width;
}

unsigned column_pixels(std::size_t width) {
  // A width of 6 gives 6 * 7 + 10 = 52 pixels and is raised to 64; a width of 20 gives 150. The
  // upper bound keeps one long text from stretching its column without limit.
  const std::size_t px = width * kPixelsPerNarrowChar + kColumnPadding;
  return static_cast<unsigned>(std::clamp<std::size_t>(px, kMinColumnPixels, kMaxColumnPixels));
}

std::string xlsx_failure(std::string_view what) {
  return fmt::format("生成 Excel 文件失败：{}", what);
}

// A fresh directory only this call uses, removed with everything in it.
class PrivateDir {
 public:
  static std::expected<PrivateDir, std::string> make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    // When the system names no usable temporary directory, /tmp is tried; if that fails too,
    // mkdtemp reports it.
    if (ec) base = "/tmp";
    std::string pattern = (base / "halvane-xlsx-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and
    // `pattern` holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::strerror(errno));
    return PrivateDir(std::move(pattern));
  }
  // The source is emptied explicitly because its destructor still runs; if it kept the path, it
  // would delete the directory the new object is using.
  PrivateDir(PrivateDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateDir& operator=(PrivateDir&&) = delete;
  ~PrivateDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor;
    // the failure is ignored.
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] std::string& path() { return path_; }

 private:
  explicit PrivateDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Frees a workbook that is given up before it was closed.
struct OpenWorkbook {
  lxw_workbook* wb;
  ~OpenWorkbook() {
    if (wb != nullptr) lxw_workbook_free(wb);
  }
  // Hands the workbook over and disarms the destructor. workbook_close frees the workbook even
  // when it fails, so freeing it here as well would be a double free.
  lxw_workbook* release() { return std::exchange(wb, nullptr); }
};

std::expected<std::string, std::string> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!in || ec) return std::unexpected(ec ? ec.message() : std::string(std::strerror(errno)));
  std::string bytes(size, '\0');
  // A file shorter than its reported size is an error; otherwise the zero bytes that fill the
  // string would pass as content.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) {
    return std::unexpected(std::string("读取临时文件不完整"));
  }
  return bytes;
}

}  // namespace

std::array<std::string, kColumnCount> row_cells(const TagDef& tag) {
  std::array<std::string, kColumnCount> cells;
  std::string scratch;
  // The assignment copies the text, which is needed because `scratch` is reused for the next
  // number.
  visit_cells(tag, scratch, [&](std::size_t col, std::string_view text) { cells[col] = text; });
  return cells;
}

std::string export_csv(std::span<const TagDef> tags) {
  // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding, so the Chinese
  // headers are not read in a local code page.
  std::string out = "\xEF\xBB\xBF";
  out.reserve(256 + tags.size() * 128);
  for (const Column& c : kColumns) {
    // The name is the first column, so each other header gets a comma before it. The header words
    // contain no comma or quote and are appended without CSV quoting.
    if (c.field != Field::name) out.push_back(',');
    out.append(c.header);
  }
  out.push_back('\n');
  // Cells starting with "=" get no formula escape: a prefix would change the
  // texts an import reads back.
  std::string scratch;
  for (const TagDef& t : tags) {
    visit_cells(t, scratch, [&](std::size_t col, std::string_view text) {
      if (col > 0) out.push_back(',');
      quarn_core::text::append_csv_field(out, text);
    });
    out.push_back('\n');
  }
  return out;
}

namespace {

// The workbook, or the message of what failed.
std::expected<std::string, std::string> write_workbook(std::span<const TagDef> tags) {
  // Declared before `book`, so on an early return the workbook is freed first and its directory is
  // removed after it.
  auto dir = PrivateDir::make();
  if (!dir) return std::unexpected(xlsx_failure(dir.error()));
  const std::string file = dir->path() + "/tags.xlsx";

  lxw_workbook_options options{};
  // Puts the library's own temporary files into the private directory too, so they are removed
  // together with it.
  options.tmpdir = dir->path().data();
  OpenWorkbook book{workbook_new_opt(file.c_str(), &options)};
  if (book.wb == nullptr)
    return std::unexpected(xlsx_failure(lxw_strerror(LXW_ERROR_CREATING_XLSX_FILE)));

  const std::string sheet_name(kSheetName);
  // workbook_add_worksheet reports failure just by a null pointer, so the name is checked first to
  // obtain an error that says what is wrong with it.
  if (const lxw_error e = workbook_validate_sheet_name(book.wb, sheet_name.c_str());
      e != LXW_NO_ERROR) {
    return std::unexpected(fmt::format("设置工作表名称失败：{}", lxw_strerror(e)));
  }
  lxw_worksheet* ws = workbook_add_worksheet(book.wb, sheet_name.c_str());
  if (ws == nullptr) {
    return std::unexpected(
        fmt::format("设置工作表名称失败：{}", lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED)));
  }

  std::array<std::size_t, kColumnCount> widths{};
  std::string cell;  // the writer wants terminated texts
  lxw_format* bold = workbook_add_format(book.wb);
  format_set_bold(bold);
  for (std::size_t col = 0; col < kColumnCount; ++col) {
    cell.assign(kColumns[col].header);
    // Widths start from the headers, so a column whose cells are all short or empty still fits its
    // title.
    widths[col] = display_width(cell);
    if (const lxw_error e =
            worksheet_write_string(ws, 0, static_cast<lxw_col_t>(col), cell.c_str(), bold);
        e != LXW_NO_ERROR) {
      return std::unexpected(fmt::format("写入表头失败：{}", lxw_strerror(e)));
    }
  }

  // The header takes the first of the format's rows.
  if (tags.size() >= LXW_ROW_MAX) {
    // The format has 1048576 rows, so 1048575 tags fit below the header. The message names row
    // 1048577, the first one that would not exist.
    return std::unexpected(fmt::format("写入第 {} 行失败：{}", std::uint64_t{LXW_ROW_MAX} + 1,
                                       lxw_strerror(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE)));
  }
  std::string scratch;
  lxw_error failed = LXW_NO_ERROR;
  for (std::size_t k = 0; k < tags.size() && failed == LXW_NO_ERROR; ++k) {
    const auto row = static_cast<lxw_row_t>(k + 1);
    visit_cells(tags[k], scratch, [&](std::size_t col, std::string_view text) {
      // visit_cells cannot be stopped midway, so after a failed write the row's remaining cells
      // pass through here untouched and the first error is kept. Empty texts create no cell.
      if (text.empty() || failed != LXW_NO_ERROR) return;
      cell.assign(text);
      // Numbers are written as strings too, so the sheet shows the same digits as the CSV, and a
      // text starting with "=" stays text instead of becoming a formula.
      failed = worksheet_write_string(ws, row, static_cast<lxw_col_t>(col), cell.c_str(), nullptr);
      // A text is never wider than its bytes.
      if (text.size() > widths[col]) widths[col] = std::max(widths[col], display_width(text));
    });
    if (failed != LXW_NO_ERROR) {
      // Rows in the message count from 1 and include the header, so the first tag, k = 0, is row
      // 2.
      return std::unexpected(fmt::format("写入第 {} 行失败：{}", k + 2, lxw_strerror(failed)));
    }
  }

  for (std::size_t col = 0; col < kColumnCount; ++col) {
    const auto c = static_cast<lxw_col_t>(col);
    if (const lxw_error e =
            worksheet_set_column_pixels(ws, c, c, column_pixels(widths[col]), nullptr);
        e != LXW_NO_ERROR) {
      return std::unexpected(xlsx_failure(lxw_strerror(e)));
    }
  }

  // The file is written during the close, so it can be read only after this succeeds. Ownership is
  // released first because the close also frees the workbook.
  if (const lxw_error e = workbook_close(book.release()); e != LXW_NO_ERROR) {
    return std::unexpected(xlsx_failure(lxw_strerror(e)));
  }
  // Must happen before returning, since the file disappears with `dir`.
  auto bytes = read_bytes(file);
  if (!bytes) return std::unexpected(xlsx_failure(bytes.error()));
  return std::move(*bytes);
}

}  // namespace

quarn_core::Result<std::string> export_xlsx(std::span<const TagDef> tags) {
  auto book = write_workbook(tags);
  if (!book) return quarn_core::fail(std::move(book.error()));
  return std::move(*book);
}

}  // namespace quarn_tags::table_io
