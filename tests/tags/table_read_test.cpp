// The file readers of the tag import: CSV splitting and its refusals, and the
// XLSX reader over workbooks made here with libxlsxwriter, archives assembled
// with libzip and byte-patched damage.

#include <gtest/gtest.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/tag_table/tag_def.hpp"
#include "support/temp_dir.hpp"
#include "tags/table_io/export.hpp"
#include "tags/table_io/import.hpp"
#include "tags/table_io/workbook.hpp"

namespace {

namespace fs = std::filesystem;
namespace tio = quarn_tags::table_io;
using quarn_core::tag_table::DataType;
using quarn_core::tag_table::PointAccess;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;
using tio::ImportRowError;
using tio::ImportSheet;
using tio::TagImportMode;

using Rows = std::vector<std::vector<std::string>>;

// Joins the four fields of an error with bars, so that one string comparison in the tests checks
// sheet, row, field and wording together, as in "S1|1|file|...".
std::string problem_text(const ImportRowError& e) {
  return e.sheet + "|" + std::to_string(e.row) + "|" + e.field + "|" + e.message;
}

// --- CSV -------------------------------------------------------------------

TEST(TagCsvRead, RecordsOrProblem) {
  // Shared by the three cases with invalid UTF-8: a GB18030 header, an overlong form and a
  // surrogate.
  const std::string encoding = "CSV|1|encoding|CSV 文件必须是 UTF-8 编码";
  // The split literals are needed because a hex escape takes in every hex digit that follows:
  // "\xBF" directly before "a" or "b" would be read as one longer escape. For quoting, the cases
  // fix that a quote opens a quoted cell when it starts the field, and is plain text inside one,
  // so ab"c,d gives ab"c and d.
  const struct {
    const char* what;
    std::string bytes;
    Rows rows;
    std::string problem;  // set when the file is refused
  } cases[] = {
      {"zero bytes", "", {}, ""},
      {"only a byte order mark", "\xEF\xBB\xBF", {}, ""},
      {"two byte order marks",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "a,b\n",
       {{"a", "b"}},
       ""},
      {"a mark after the start is text",
       "\xEF\xBB\xBF"
       "a\n\xEF\xBB\xBF"
       "b",
       {{"a"},
        {"\xEF\xBB\xBF"
         "b"}},
       ""},
      {"LF", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}, ""},
      {"CRLF", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}, ""},
      {"CR", "a,b\rc,d\r", {{"a", "b"}, {"c", "d"}}, ""},
      {"final LF adds no record", "a\n", {{"a"}}, ""},
      {"blank middle line keeps the numbering", "a\n\nb\n", {{"a"}, {""}, {"b"}}, ""},
      {"quoted comma", "\"a,b\",c", {{"a,b", "c"}}, ""},
      {"two quotes are an empty cell", "x,\"\",y", {{"x", "", "y"}}, ""},
      {"four quotes are one quote", "\"\"\"\"", {{"\""}}, ""},
      {"quote inside a field is text", "ab\"c,d", {{"ab\"c", "d"}}, ""},
      {"text after a closing quote stays", "\"ab\"cd,e", {{"abcd", "e"}}, ""},
      {"quoted line break", "\"l1\nl2\",x\ny", {{"l1\nl2", "x"}, {"y"}}, ""},
      {"quoted CRLF kept", "\"l1\r\nl2\"", {{"l1\r\nl2"}}, ""},
      {"unclosed quote ends with the text", "a,\"b,c\nd", {{"a", "b,c\nd"}}, ""},
      {"trailing comma is an empty cell", "a,\n", {{"a", ""}}, ""},
      {"only two quotes are one empty cell", "\"\"", {{""}}, ""},
      {"a lone quote is one empty cell", "\"", {{""}}, ""},
      {"last record of two quotes", "a\n\"\"", {{"a"}, {""}}, ""},
      {"last record of a lone quote", "a\r\n\"", {{"a"}, {""}}, ""},
      {"two quotes then a line end", "\"\"\n", {{""}}, ""},
      {"GB18030 header", "\xB1\xE4\xC1\xBF\xC3\xFB,desc\n", {}, encoding},
      {"overlong slash", "a\xC0\xAF\n", {}, encoding},
      {"surrogate", "a\xED\xA0\x80\n", {}, encoding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = tio::read_csv_sheet(c.bytes);
    // A refused case leaves its rows empty and is checked by its problem alone. The continue is
    // needed because the checks below dereference the result, which holds no sheet here.
    if (!c.problem.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(problem_text(got.error()), c.problem);
      continue;
    }
    // The streamed text is evaluated when the assertion fails, so error() is not called on a
    // result that holds a sheet.
    ASSERT_TRUE(got.has_value()) << problem_text(got.error());
    EXPECT_EQ(got->name, "CSV");
    // The header row is 1 even for the inputs that give no rows at all, such as zero bytes or a
    // lone byte order mark.
    EXPECT_EQ(got->header_row, 1u);
    EXPECT_EQ(got->rows, c.rows);
  }
}

TEST(TagCsvRead, RecordLimitCountsTheHeader) {
  std::string text = "变量名\n";
  // Every line ends in LF, and a final LF adds no record, so the text holds exactly 20001 records:
  // the header and 20000 tags.
  for (int i = 0; i < 20000; ++i) text += "T" + std::to_string(i) + "\n";
  const auto full = tio::read_csv_sheet(text);
  ASSERT_TRUE(full.has_value());
  // The limit of 20000 in the message is for the rows below the header, so 20001 records still
  // pass.
  EXPECT_EQ(full->rows.size(), 20001u);

  // The 20002nd record is the first one too many. The problem is reported at row 1 and field
  // "file", since it concerns the file as a whole and not the record that went over.
  const auto over = tio::read_csv_sheet(text + "extra\n");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(problem_text(over.error()), "CSV|1|file|行数超过上限 20000");
}

// The splitter stops one record past its limit instead of building the rest.
TEST(TagCsvRead, SplittingStopsPastTheLimit) {
  // The one extra record is what tells a text that is over the limit from one that just fills it:
  // with limit 2, "a\nb" gives two records and a longer text gives three. A last record of only
  // two quotes counts too, so it can be the third.
  const struct {
    std::string text;
    std::size_t limit;
    Rows rows;
  } cases[] = {
      {std::string(100000, '\n'), 2, {{""}, {""}, {""}}},
      {"a\nb\nc\nd", 1, {{"a"}, {"b"}}},
      {"a\nb", 2, {{"a"}, {"b"}}},
      {"a\nb\n\"\"", 2, {{"a"}, {"b"}, {""}}},
      {"a\nb\nc\n\"\"", 2, {{"a"}, {"b"}, {"c"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tio::split_csv(c.text, c.limit), c.rows) << c.limit << " " << c.text.size();
  }
}

// A file of only `""` has a header row, so the missing name column is named.
TEST(TagCsvRead, QuotedEmptyHeaderReachesTheColumnCheck) {
  // The two quotes split into one record with one empty cell, which is enough to count as a header
  // row. The default project view stands for a project with nothing in it.
  const auto r = tio::import_csv_all("\"\"", TagImportMode::update, {});
  ASSERT_FALSE(r.has_value());
  ASSERT_FALSE(r.error().empty());
  EXPECT_EQ(r.error()[0].sheet, "CSV");
  EXPECT_EQ(r.error()[0].message, "表头缺少必填列「变量名」(或 name)");
}

// Without any record there is no header to check, so the result is the general message about no
// data rows, with "-" for sheet and field. Compare the test above, where one empty cell is enough
// to get the message about the missing column.
TEST(TagCsvRead, EmptyFileReachesTheRowParser) {
  for (const std::string& bytes : {std::string(), std::string("\xEF\xBB\xBF")}) {
    const auto r = tio::import_csv_all(bytes, TagImportMode::update, {});
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().size(), 1u);
    EXPECT_EQ(problem_text(r.error()[0]), "-|1|-|文件中没有读取到任何点位数据行");
  }
}

TEST(TagCsvRead, EncodingProblemSkipsTheRowParser) {
  // A valid project row after the bad byte would otherwise be read.
  const auto r =
      tio::import_csv_all("变量名\nT1\xFF\n", TagImportMode::update, {});
  ASSERT_FALSE(r.has_value());
  // Exactly one error shows that no complaint about a row or column is added beside the encoding
  // one, although the header before the bad byte is a usable one.
  ASSERT_EQ(r.error().size(), 1u);
  EXPECT_EQ(r.error()[0].field, "encoding");
}

// --- XLSX fixtures -----------------------------------------------------------

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A workbook written by libxlsxwriter.
std::string xlsx_book(const std::function<void(lxw_workbook*)>& fill) {
  halvane_test::TempDir dir;
  const std::string file = (dir.root() / "book.xlsx").string();
  lxw_workbook* wb = workbook_new(file.c_str());
  fill(wb);
  // libxlsxwriter writes the file when it is closed, so this must come before read_file. EXPECT is
  // used because the ASSERT macros return without a value and do not compile in a function that
  // returns a string.
  EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
  return read_file(file);
}

struct Part {
  std::string name;
  std::string content;
  bool stored = false;  // no compression
};

// An archive of exactly these entries, in order.
std::string zip_of(const std::vector<Part>& parts) {
  halvane_test::TempDir dir;
  const std::string file = (dir.root() / "parts.zip").string();
  int err = 0;
  // ZIP_TRUNCATE drops what an existing file would hold, so the archive has no entries but the
  // ones added below.
  zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  // The loop must bind by reference. zip_source_buffer does not copy the bytes it is given, and
  // libzip reads them in zip_close, so a per-iteration copy of the part would be gone by then.
  for (const Part& p : parts) {
    zip_source_t* src = zip_source_buffer(za, p.content.data(), p.content.size(), 0);
    const zip_int64_t i = zip_file_add(za, p.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(i, 0) << p.name;
    // The method is set explicitly for each entry, so the archive does not depend on the default
    // choice of libzip.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(i),
                             p.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  // Compression and writing happen here. Before this call the file does not hold the entries yet.
  EXPECT_EQ(zip_close(za), 0);
  return read_file(file);
}

// These constants must stay above kOneCell: namespace-scope objects of one source file are
// initialized in the order of their definitions, and kOneCell is built from them through
// sheet_xml.
const std::string kXmlHead = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
const std::string kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Used both as the namespace of the r: prefix and as the stem of the relationship types, to which
// "/worksheet" or "/sharedStrings" is appended.
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Inserts the rows as given, without escaping or checking, so tests can pass broken XML through
// it. It writes no dimension element, so the sheet declares no size.
std::string sheet_xml(const std::string& sheet_data) {
  return kXmlHead + R"(<worksheet xmlns=")" + kMain + R"("><sheetData>)" + sheet_data +
         "</sheetData></worksheet>";
}

// The parts of a one-sheet workbook "S1" with the given sheet part and shared strings.
std::vector<Part> book_parts(const std::string& sheet, const std::string& shared = {}) {
  // The parts form a chain: _rels/.rels leads to xl/workbook.xml, whose sheet carries rId1, which
  // the workbook relationships resolve to worksheets/sheet1.xml. Removing or renaming one part
  // breaks the chain at that step, which the damage tests rely on.
  std::vector<Part> parts{
      {"[Content_Types].xml", kXmlHead + "<Types/>"},
      {"_rels/.rels", kXmlHead + R"(<Relationships><Relationship Id="rId1" Type=")" + kRel +
                          R"(/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
      {"xl/workbook.xml",
       kXmlHead + R"(<workbook xmlns=")" + kMain + R"(" xmlns:r=")" + kRel +
           R"("><sheets><sheet name="S1" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       kXmlHead + R"(<Relationships><Relationship Id="rId1" Type=")" + kRel +
           R"(/worksheet" Target="worksheets/sheet1.xml"/>)" +
           (shared.empty() ? std::string()
                           : R"(<Relationship Id="rId2" Type=")" + kRel +
                                 R"(/sharedStrings" Target="sharedStrings.xml"/>)") +
           "</Relationships>"},
      {"xl/worksheets/sheet1.xml", sheet},
  };
  // The part is added under the same condition as its relationship rId2 above, so the two are
  // present or absent together.
  if (!shared.empty()) {
    parts.push_back({"xl/sharedStrings.xml",
                     kXmlHead + R"(<sst xmlns=")" + kMain + R"(">)" + shared + "</sst>"});
  }
  return parts;
}

// Reads four bytes with the lowest first, so the bytes 50 4B 03 04 give 0x04034b50. The cast to
// unsigned char matters where char is signed: 0xFF would otherwise widen to a negative value and
// set all the upper bits. The caller must keep at + 3 inside the string.
std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k)
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(k)]);
  return v;
}
// Overwrites the given number of bytes in place, lowest first, and never changes the length: the
// value 42 over 2 bytes becomes 2A 00. The target range must already exist.
void put_le(std::string& b, std::size_t at, std::uint32_t v, int bytes) {
  for (int k = 0; k < bytes; ++k)
    b[at + static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

// Offsets of the local header and the directory record of an entry.
struct Headers {
  // npos stands for "not found". headers_of reports it as a test failure.
  std::size_t local = std::string::npos;
  std::size_t central = std::string::npos;
};
// Searches the raw bytes for the two ZIP record signatures instead of parsing the archive. The
// name follows the fixed part of a record, at offset 30 in a local header and 46 in a directory
// record.
Headers headers_of(const std::string& b, const std::string& name) {
  Headers h;
  // The bound keeps the fixed 46 bytes of a directory record inside the string, which also covers
  // le32 and the length bytes at 26 and 27. Archives shorter than that skip the loop, since i + 46
  // cannot wrap the way size() - 46 would.
  for (std::size_t i = 0; i + 46 < b.size(); ++i) {
    const std::uint32_t sig = le32(b, i);
    // The name length at offset 26 is compared as well, so a local header whose longer name merely
    // begins with the wanted one does not match.
    if (sig == 0x04034b50 && b.compare(i + 30, name.size(), name) == 0 &&
        static_cast<std::size_t>(static_cast<unsigned char>(b[i + 26]) |
                                 (static_cast<unsigned char>(b[i + 27]) << 8)) == name.size()) {
      h.local = i;
    } else if (sig == 0x02014b50 && b.compare(i + 46, name.size(), name) == 0) {
      h.central = i;
    }
  }
  EXPECT_NE(h.local, std::string::npos) << name;
  EXPECT_NE(h.central, std::string::npos) << name;
  return h;
}

// Declares another unpacked size for an entry, in both of its headers.
std::string with_declared_size(std::string b, const std::string& name, std::uint32_t size) {
  // The string is taken by value, so the caller's archive stays intact. The unpacked size lies at
  // offset 22 of a local header and 24 of a directory record. The compressed data is left alone,
  // so the entry still inflates to its real length whatever is declared.
  const Headers h = headers_of(b, name);
  put_le(b, h.local + 22, size, 4);
  put_le(b, h.central + 24, size, 4);
  return b;
}

// Gives "read" for success and the flattened problem otherwise, so that good and refused inputs
// fit in the same table of expected strings.
std::string read_message(const std::string& bytes) {
  const auto r = tio::read_xlsx_sheets(bytes);
  return r ? std::string("read") : problem_text(r.error());
}

// A failure is recorded but does not stop the calling test, which gets an empty vector. Callers
// therefore assert the number of sheets before they index into the result.
std::vector<ImportSheet> read_ok(const std::string& bytes) {
  auto r = tio::read_xlsx_sheets(bytes);
  EXPECT_TRUE(r.has_value()) << (r ? "" : problem_text(r.error()));
  return r ? std::move(*r) : std::vector<ImportSheet>{};
}

const std::string kOneCell =
    sheet_xml(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>变量名</t></is></c></row>)");

// --- XLSX: sizes and damaged archives -----------------------------------------

TEST(TagXlsxRead, DeclaredTotalLimit) {
  auto parts = book_parts(kOneCell);
  std::uint64_t used = 0;
  // Adds up the unpacked sizes of the real parts, so that the padding can fill the rest of the
  // allowance to the byte.
  for (const Part& p : parts) used += p.content.size();
  const std::uint64_t limit = tio::kMaxUnpackedBytes;
  // An extra of 0 brings the total exactly to the limit and is accepted; 1 is the smallest total
  // that is refused. The message then shows 64 MB on both sides because a single byte disappears
  // in the rounding.
  for (const std::uint64_t extra : {std::uint64_t{0}, std::uint64_t{1}}) {
    SCOPED_TRACE(extra);
    auto padded = parts;
    // Zeros deflate to a few kilobytes; the padding is never unpacked.
    padded.push_back({"pad.bin", std::string(limit - used + extra, '\0')});
    const std::string bytes = zip_of(padded);
    // Confirms that the archive itself is small, so a refusal can come from the declared sizes and
    // not from the number of bytes sent.
    ASSERT_LT(bytes.size(), 1u << 20);
    EXPECT_EQ(read_message(bytes),
              extra == 0 ? "read" : "Excel|1|file|文件解压后过大（约 64 MB，上限 64 MB）");
  }
}

TEST(TagXlsxRead, SizeIsCheckedBeforeAnythingIsUnpacked) {
  // A directory claiming 1 GiB for a 1-byte entry: inflating it would fail,
  // but the size problem comes first.
  auto parts = book_parts(kOneCell);
  parts.push_back({"tiny.bin", "x"});
  // 1u << 30 bytes are 1024 times 1 MiB, which is the figure in the expected message.
  const std::string bytes = with_declared_size(zip_of(parts), "tiny.bin", 1u << 30);
  EXPECT_EQ(read_message(bytes), "Excel|1|file|文件解压后过大（约 1024 MB，上限 64 MB）");
}

TEST(TagXlsxRead, EntryYieldingMoreThanDeclaredIsRefused) {
  // Two thousand rows make the part far larger than the 100 bytes declared for it below.
  // Understating a size lowers the declared total, so the check on the total cannot catch this;
  // the bound has to hold while the entry is being unpacked.
  const std::string big_cells = [] {
    std::string rows;
    for (int r = 1; r <= 2000; ++r)
      rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" +
              std::to_string(r) + "</v></c></row>";
    return sheet_xml(rows);
  }();
  const std::string sheet_bytes = with_declared_size(
      zip_of(book_parts(big_cells, "<si><t>s</t></si>")), "xl/worksheets/sheet1.xml", 100);
  EXPECT_EQ(
      read_message(sheet_bytes),
      "S1|1|file|读取工作表失败：部件 xl/worksheets/sheet1.xml 解压后超过声明的大小 100 字节");

  // The shared strings are read as part of opening the workbook, so the problem names "Excel" and
  // not the sheet. The single cell here is an inline string that refers to no shared item, yet the
  // part is still unpacked and checked.
  const std::string sst_bytes = with_declared_size(
      zip_of(book_parts(kOneCell, "<si><t>s</t></si>")), "xl/sharedStrings.xml", 10);
  EXPECT_EQ(
      read_message(sst_bytes),
      "Excel|1|file|无法打开 .xlsx 文件：部件 xl/sharedStrings.xml 解压后超过声明的大小 10 字节");
}

TEST(TagXlsxRead, DamagedFilesGetTheirStepsMessage) {
  // The undamaged archive must be readable first; otherwise the cases below could fail for a
  // reason other than their own damage.
  const std::string good = zip_of(book_parts(kOneCell));
  ASSERT_EQ(read_message(good), "read");

  // Each patch works on a fresh copy of the good archive, so the cases do not affect one another.
  const auto patched = [&](const std::function<void(std::string&)>& patch) {
    std::string b = good;
    patch(b);
    return b;
  };
  // Takes out the part but leaves the relationships that point to it, so the reader meets a
  // reference with nothing behind it.
  auto parts_without = [](const std::string& name) {
    auto parts = book_parts(kOneCell);
    std::erase_if(parts, [&](const Part& p) { return p.name == name; });
    return parts;
  };
  auto with_sheet = [](const std::string& sheet) { return zip_of(book_parts(sheet)); };
  // The four prefixes follow the steps of reading: archive, workbook, sheet, cell. The first two
  // are reported under "Excel", since no sheet is known to be at fault yet, and the last two under
  // the sheet's name.
  const std::string not_xlsx = "Excel|1|file|不是有效的 .xlsx 文件：";
  const std::string cannot_open = "Excel|1|file|无法打开 .xlsx 文件：";
  const std::string sheet_failed = "S1|1|file|读取工作表失败：";
  const std::string cell_failed = "S1|1|file|读取单元格失败：";

  // Cutting 30 bytes removes the 22-byte end record and the tail of the directory. In "directory
  // past the end", size - 22 finds that end record, and its field at offset 16 holds where the
  // directory starts. In the bad reference, A0 fails because row numbers start at 1.
  const struct {
    const char* what;
    std::string bytes;
    std::string prefix;
  } cases[] = {
      {"CSV sent as XLSX", "变量名,描述\nT1,x\n", not_xlsx},
      {"empty upload", "", not_xlsx},
      {"local header signature of a later entry",
       patched([](std::string& b) { b[headers_of(b, "xl/workbook.xml").local] = 'X'; }), not_xlsx},
      {"truncated archive", good.substr(0, good.size() - 30), not_xlsx},
      {"directory past the end",
       patched([](std::string& b) { put_le(b, b.size() - 22 + 16, 0x7FFFFFF0, 4); }), not_xlsx},
      {"no workbook part", zip_of(parts_without("xl/workbook.xml")), cannot_open},
      {"no package relationships", zip_of(parts_without("_rels/.rels")), cannot_open},
      {"sheet part missing", zip_of(parts_without("xl/worksheets/sheet1.xml")), sheet_failed},
      {"unknown compression method", patched([](std::string& b) {
         // The method is stored at offset 8 of the local header and 10 of the directory record.
         // Both are changed, so the entry is refused for its method and not for a disagreement
         // between its headers.
         const Headers h = headers_of(b, "xl/worksheets/sheet1.xml");
         // 99 would announce WinZip AES and its extra field; 42 is unassigned.
         put_le(b, h.local + 8, 42, 2);
         put_le(b, h.central + 10, 42, 2);
       }),
       sheet_failed},
      {"sheet not well-formed", with_sheet(sheet_xml("<row><c r=\"A1\"><v>1</v></row>")),
       sheet_failed},
      {"sheet part is no worksheet", with_sheet(kXmlHead + "<chartsheet/>"), sheet_failed},
      {"shared string index out of range",
       with_sheet(sheet_xml(R"(<row r="1"><c r="A1" t="s"><v>3</v></c></row>)")), cell_failed},
      {"bad cell reference", with_sheet(sheet_xml(R"(<row r="1"><c r="A0"><v>1</v></c></row>)")),
       cell_failed},
      {"unknown cell type",
       with_sheet(sheet_xml(R"(<row r="1"><c r="A1" t="zz"><v>1</v></c></row>)")), cell_failed},
      {"number that is none", with_sheet(sheet_xml(R"(<row r="1"><c r="A1"><v>1,5</v></c></row>)")),
       cell_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = read_message(c.bytes);
    EXPECT_TRUE(got.starts_with(c.prefix)) << got;
    // The prefix ends with a colon, so a longer text proves that some description comes after it
    // without tying the test to its exact words.
    EXPECT_GT(got.size(), c.prefix.size()) << "a description follows the colon";
  }
}

TEST(TagXlsxRead, HostileXmlStaysSmall) {
  // 100,000 nested elements inside a cell are read without recursion.
  std::string deep;
  // The nesting sits after the cell's text and inside the same cell, so the reader has to pass
  // through all of it and still return the text unchanged.
  for (int i = 0; i < 100000; ++i) deep += "<x>";
  for (int i = 0; i < 100000; ++i) deep += "</x>";
  const auto nested = read_ok(zip_of(book_parts(sheet_xml(
      R"(<row r="1"><c r="A1" t="inlineStr"><is><t>变量名</t></is>)" + deep + "</c></row>"))));
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].rows, (Rows{{"变量名"}}));

  // Entities a DOCTYPE declares are not expanded.
  std::string doctype = R"(<?xml version="1.0"?><!DOCTYPE worksheet [<!ENTITY a "aaaaaaaaaa">)";
  // Entity a is ten characters long, and each of b to j refers ten times to the one before it.
  // Expanding j would give 100 for b, 1000 for c and so on, up to 10 to the power of 10
  // characters.
  for (int k = 1; k < 10; ++k) {
    doctype += "<!ENTITY " + std::string(1, static_cast<char>('a' + k)) + " \"";
    for (int n = 0; n < 10; ++n)
      doctype += "&" + std::string(1, static_cast<char>('a' + k - 1)) + ";";
    doctype += "\">";
  }
  doctype += "]>";
  // The document is put together by hand because a DOCTYPE has to come before the root element,
  // and sheet_xml leaves no room for one.
  const std::string laughs =
      doctype + R"(<worksheet xmlns=")" + kMain +
      R"("><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>&j;&amp;</t></is></c></row></sheetData></worksheet>)";
  const auto sheets = read_ok(zip_of(book_parts(laughs)));
  ASSERT_EQ(sheets.size(), 1u);
  // The declared entity stays in the text as written, while the predefined &amp; is still decoded
  // to a plain ampersand.
  EXPECT_EQ(sheets[0].rows, (Rows{{"&j;&"}}));
}

// Parts that would cost far more to hold than to send are refused under the
// caller's limits (scaled down here) before the reader holds much of them.
TEST(WorkbookRead, BombsAreRefusedUnderTheLimits) {
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // Like sheet_xml, but with a dimension element, from which the reader takes the number of cells
  // the sheet declares.
  auto sized_sheet = [](const std::string& dimension, const std::string& data) {
    return kXmlHead + R"(<worksheet xmlns=")" + kMain + R"("><dimension ref=")" + dimension +
           R"("/><sheetData>)" + data + "</sheetData></worksheet>";
  };
  const std::string one_shared = R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)";
  // The unpacked total keeps its full allowance, so that none of the cases is stopped by it. The
  // bounds set below are the ones under test.
  tio::WorkbookLimits small{.max_unpacked_bytes = tio::kMaxUnpackedBytes,
                            .last_row = 100,
                            .last_column = 10};
  small.max_part_elements = 20'000;
  small.max_shared_strings = 5'000;
  small.max_shared_text = 4'096;
  small.max_sheet_cells = 3'000;
  small.max_token_bytes = 1'024;
  small.max_small_part_bytes = 2'048;
  const std::string sst = "xl/sharedStrings.xml";
  const std::string sheet = "xl/worksheets/sheet1.xml";

  // The declared bound is the cell count of the dimension plus kDeclaredSlack: A1:B2 gives 4 +
  // 1024 = 1028 and A1:A2 gives 2 + 1024 = 1026. Without a dimension the absolute bounds of 5000
  // items and 3000 cells apply. For the shared text, 41 items of 100 bytes make 4100, just past
  // 4096, while 40 would still fit.
  const struct {
    const char* what;
    std::vector<Part> parts;
    std::string outcome;  // "read", or the fault's sheet and message
  } cases[] = {
      {"empty items past the declared cells",
       book_parts(sized_sheet("A1:B2", one_shared), repeat("<si/>", 4 + tio::kDeclaredSlack + 1)),
       "|无法打开 .xlsx 文件：部件 " + sst + " 的共享字符串超过上限 1028 条（按工作表声明的大小）"},
      {"empty items up to the declared cells and the slack",
       book_parts(sized_sheet("A1:B2", one_shared), repeat("<si/>", 4 + tio::kDeclaredSlack)),
       "read"},
      {"empty items past the absolute bound (no dimension)",
       book_parts(sheet_xml(one_shared), repeat("<si/>", 5'001)),
       "|无法打开 .xlsx 文件：部件 " + sst + " 的共享字符串超过上限 5000 条（按工作表声明的大小）"},
      {"shared text past its bound",
       book_parts(sheet_xml(one_shared), repeat("<si><t>" + std::string(100, 'x') + "</t></si>", 41)),
       "|无法打开 .xlsx 文件：部件 " + sst + " 的共享字符串文本超过上限 4096 字节"},
      {"elements in the shared strings",
       book_parts(sheet_xml(one_shared), "<si><t>a</t>" + repeat("<a/>", 20'000) + "</si>"),
       "|无法打开 .xlsx 文件：部件 " + sst + " 的元素超过上限 20000 个"},
      {"elements in a worksheet",
       book_parts(sheet_xml(one_shared + repeat("<a/>", 20'000)), "<si><t>a</t></si>"),
       "S1|读取工作表失败：部件 " + sheet + " 的元素超过上限 20000 个"},
      {"cells past the declared size",
       book_parts(sized_sheet("A1:A2", "<row r=\"1\">" + repeat("<c/>", 2 + tio::kDeclaredSlack + 1) +
                                           "</row>")),
       "S1|读取工作表失败：部件 " + sheet + " 的单元格超过上限 1026 个（按其声明的大小）"},
      {"cells past the absolute bound",
       book_parts(sheet_xml("<row r=\"1\">" + repeat("<c/>", 3'001) + "</row>")),
       "S1|读取工作表失败：部件 " + sheet + " 的单元格超过上限 3000 个（按其声明的大小）"},
      {"a text run past the token bound",
       book_parts(sheet_xml(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>)" +
                            std::string(2'000, 'x') + "</t></is></c></row>")),
       "S1|读取工作表失败：部件 " + sheet + " 不是格式正确的 XML（文本过长，位置 "},
      {"a small part past its bound",
       [&] {
         auto parts = book_parts(sheet_xml(one_shared), "<si><t>a</t></si>");
         for (Part& p : parts) {
           // A comment after the root element is legal XML, so the enlarged part stays well-formed
           // and its size is the sole reason to refuse it.
           if (p.name == "xl/workbook.xml") p.content += "<!--" + std::string(2'048, ' ') + "-->";
         }
         return parts;
       }(),
       "|无法打开 .xlsx 文件：部件 xl/workbook.xml 解压后 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = zip_of(c.parts);
    const auto read = tio::read_workbook(bytes, small);
    const std::string got = read ? "read" : read.error().sheet + "|" + read.error().message;
    // Compared as a prefix because two of the outcomes stop before a figure that the table leaves
    // open: a position in the text and an unpacked size.
    EXPECT_TRUE(got.starts_with(c.outcome)) << got;
  }
}

// --- XLSX: limits and sheet layout ---------------------------------------------

TEST(TagXlsxRead, PositionLimits) {
  // libxlsxwriter counts rows and columns from 0 and the messages count from 1, so row index 20001
  // is reported as 20002 and column index 64 as 65. The last allowed row is 20001 because the
  // header comes on top of the 20000 rows in the message.
  const struct {
    const char* what;
    std::function<void(lxw_worksheet*)> fill;
    std::string expected;
  } cases[] = {
      {"row 20002", [](lxw_worksheet* ws) { worksheet_write_number(ws, 20001, 0, 1, nullptr); },
       "S1|1|file|表格太大：第 20002 行第 1 列有内容，最多支持 20000 行、64 列"},
      {"column 65", [](lxw_worksheet* ws) { worksheet_write_string(ws, 4, 64, "x", nullptr); },
       "S1|1|file|表格太大：第 5 行第 65 列有内容，最多支持 20000 行、64 列"},
      {"spaces far below are passed over",
       [](lxw_worksheet* ws) {
         // The three escaped bytes are the ideographic space U+3000, so it counts as blank just
         // like an ASCII space. This cell at row 50000 and the one below at column 101 are both
         // outside the limits, yet do not cause a refusal.
         worksheet_write_string(ws, 49999, 0, " \xE3\x80\x80 ", nullptr);
         worksheet_write_string(ws, 0, 100, "  ", nullptr);
       },
       "read"},
      {"row 20001 and column 64 are the last ones",
       [](lxw_worksheet* ws) { worksheet_write_number(ws, 20000, 63, 1, nullptr); }, "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = xlsx_book([&](lxw_workbook* wb) {
      lxw_worksheet* ws = workbook_add_worksheet(wb, "S1");
      worksheet_write_string(ws, 0, 0, "变量名", nullptr);
      c.fill(ws);
    });
    EXPECT_EQ(read_message(bytes), c.expected);
  }
}

// The reader itself knows no import limits: the caller's bound the cells, and
// a cell beyond them comes back as its position, for the caller to word.
TEST(WorkbookRead, LimitsAndFaultsBelongToTheCaller) {
  const std::string bytes = zip_of(book_parts(sheet_xml(
      R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="3"><c r="C3"><v>2</v></c></row>)")));
  // The limits are inclusive: the last cell is C3, so 3 by 3 is just enough. The other two cases
  // each go over on one side, row 3 against 2 and column 3 against 2, and report the same
  // position, counted from 1.
  const struct {
    std::uint32_t last_row, last_column;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> beyond;  // none: read
  } cases[] = {
      {3, 3, std::nullopt},
      {2, 64, std::pair{3u, 3u}},
      {20, 2, std::pair{3u, 3u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.last_row << "x" << c.last_column);
    const auto read = tio::read_workbook(bytes, {.max_unpacked_bytes = tio::kMaxUnpackedBytes,
                                                 .last_row = c.last_row,
                                                 .last_column = c.last_column});
    if (!c.beyond) {
      ASSERT_TRUE(read) << read.error().message;
      ASSERT_EQ(read->size(), 1u);
      // The rows come back as a full rectangle: row 2, absent from the XML, and the cells without
      // content are filled with empty strings up to the last used column.
      EXPECT_EQ((*read)[0].rows, (Rows{{"1", "", ""}, {"", "", ""}, {"", "", "2"}}));
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().sheet.empty());
    // The message stays empty when beyond_limits is set, so a caller has to look at the position
    // before it shows the text.
    EXPECT_EQ(read.error().message, "");
    EXPECT_EQ(read.error().beyond_limits, c.beyond);
  }

  // A fault of the archive as a whole names no sheet; the unpacked total is
  // the caller's too.
  const auto empty =
      tio::read_workbook("", {.max_unpacked_bytes = 1, .last_row = 1, .last_column = 1});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().sheet, "");
  EXPECT_EQ(empty.error().message, "不是有效的 .xlsx 文件：文件为空");
  // The cell limits are wide enough for this archive, so the total of 1 byte is what refuses it.
  const auto big =
      tio::read_workbook(bytes, {.max_unpacked_bytes = 1, .last_row = 9, .last_column = 9});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().sheet, "");
  EXPECT_TRUE(big.error().message.starts_with("文件解压后过大")) << big.error().message;
}

TEST(TagXlsxRead, SheetLayout) {
  const std::string bytes = xlsx_book([](lxw_workbook* wb) {
    lxw_worksheet* data = workbook_add_worksheet(wb, "数据");
    worksheet_write_string(data, 2, 2, "变量名", nullptr);  // C3
    worksheet_write_string(data, 2, 3, "描述", nullptr);
    worksheet_write_string(data, 4, 2, "T1", nullptr);  // row 4 left empty
    worksheet_write_string(data, 4, 2, "T1", nullptr);
    worksheet_write_string(data, 5, 3, " 带空格 ", nullptr);
    lxw_worksheet* empty = workbook_add_worksheet(wb, "空白");
    // A sheet with nothing but spaces is left out of the result, which is why two sheets are
    // expected from three. The hidden sheet below is kept.
    worksheet_write_string(empty, 3, 3, "   ", nullptr);
    lxw_worksheet* hidden = workbook_add_worksheet(wb, "隐藏");
    worksheet_write_string(hidden, 0, 0, "name", nullptr);
    worksheet_hide(hidden);
  });
  const auto sheets = read_ok(bytes);
  ASSERT_EQ(sheets.size(), 2u);
  // Empty rows above the first content are dropped and header_row remembers where it stood, here
  // 3. Empty columns on the left are kept, so cell positions still match the sheet, and so is the
  // empty row in the middle. Spaces around a text are not trimmed.
  EXPECT_EQ(sheets[0], (ImportSheet{"数据",
                                    3,
                                    {{"", "", "变量名", "描述"},
                                     {"", "", "", ""},
                                     {"", "", "T1", ""},
                                     {"", "", "", " 带空格 "}}}));
  EXPECT_EQ(sheets[1], (ImportSheet{"隐藏", 1, {{"name"}}}));
}

TEST(TagXlsxRead, LaterCellAtTheSamePositionWins) {
  // Written as raw XML because libxlsxwriter keeps a single cell per position and could not
  // produce the repeated A1.
  const auto sheets = read_ok(zip_of(book_parts(sheet_xml(
      R"(<row r="1"><c r="A1"><v>1</v></c><c r="A1"><v>2</v></c><c r="B1"><v>3</v></c></row>)"))));
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].rows, (Rows{{"2", "3"}}));
}

TEST(TagXlsxRead, CellsWithoutReferencesFollowTheirNeighbours) {
  // A row without a number follows the previous one, and a cell without a reference takes the next
  // column: after B2 comes C2. The first row is then padded to three columns to match.
  const auto sheets = read_ok(zip_of(book_parts(sheet_xml(
      R"(<row><c><v>1</v></c><c><v>2</v></c></row><row><c r="B2"><v>3</v></c><c><v>4</v></c></row>)"))));
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].rows, (Rows{{"1", "2", ""}, {"", "3", "4"}}));
}

// --- XLSX: cell texts --------------------------------------------------------------

TEST(TagXlsxRead, NumberCellText) {
  // A tiny excess beyond a whole number is cut off towards zero: 3.0000000001 becomes 3 and
  // -4.0000000001 becomes -4, but 2.99999999999 is not rounded up. A tiny negative value gives "0"
  // without a sign, and 1e20 is written out without an exponent. Near 8.9e15 doubles are 1 apart,
  // so the added 0.5 is already lost before the call.
  const struct {
    double x;
    const char* text;
  } cases[] = {
      {100, "100"},
      {3.0000000001, "3"},
      {2.99999999999, "2.99999999999"},
      {-4.0000000001, "-4"},
      {1.5, "1.5"},
      {1e20, "100000000000000000000"},
      {-0.0000000001, "0"},
      {8.9e15 + 0.5, "8900000000000000"},
      {9e15, "9000000000000000"},
      {0.1, "0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(tio::number_cell_text(c.x), c.text) << c.x;
}

TEST(TagXlsxRead, WrittenCellTexts) {
  const std::string bytes = xlsx_book([](lxw_workbook* wb) {
    lxw_format* two = workbook_add_format(wb);
    // The display format does not shape the text: 100 comes back as "100", not "100.00".
    format_set_num_format(two, "0.00");
    lxw_format* stamp = workbook_add_format(wb);
    format_set_num_format(stamp, "yyyy-mm-dd hh:mm");
    lxw_format* builtin_date = workbook_add_format(wb);
    // Formats 14 and 22 are built-in dates chosen by index, without a format string of their own.
    // Date cells keep the exact stored number, so 45000.0000000001 is not shortened, while
    // 3.0000000001 under the non-date format becomes "3".
    format_set_num_format_index(builtin_date, 14);
    lxw_format* builtin_stamp = workbook_add_format(wb);
    format_set_num_format_index(builtin_stamp, 22);
    lxw_format* literal = workbook_add_format(wb);
    format_set_num_format(literal, "0.0\"d\"");  // quoted letters are no date
    lxw_worksheet* ws = workbook_add_worksheet(wb, "S1");
    worksheet_write_number(ws, 0, 0, 100, two);
    worksheet_write_number(ws, 1, 0, 45000.75, stamp);
    worksheet_write_number(ws, 2, 0, 45000.0000000001, builtin_date);
    worksheet_write_number(ws, 3, 0, 3.0000000001, literal);
    worksheet_write_boolean(ws, 4, 0, 1, nullptr);
    worksheet_write_boolean(ws, 5, 0, 0, nullptr);
    // libxlsxwriter does not calculate formulas; the last argument is stored as the cached result,
    // and that is the text the reader returns.
    worksheet_write_formula_num(ws, 6, 0, "=1+2", nullptr, 3);
    worksheet_write_formula_str(ws, 7, 0, "=\"a\"&\"b\"", nullptr, "ab");
    worksheet_write_string(ws, 8, 0, "共享文本", nullptr);
    worksheet_write_number(ws, 9, 0, 45000.0000000001, builtin_stamp);
  });
  const auto sheets = read_ok(bytes);
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].rows, (Rows{{"100"},
                                  {"45000.75"},
                                  {"45000.0000000001"},
                                  {"3"},
                                  {"true"},
                                  {"false"},
                                  {"3"},
                                  {"ab"},
                                  {"共享文本"},
                                  {"45000.0000000001"}}));
}

TEST(TagXlsxRead, StoredCellTexts) {
  // The runs of a rich text are joined, "ri" + " " + "ch", and the phonetic text in rPh is left
  // out. In the last item _x000D_ becomes a carriage return and _x005F_ an underscore; the x0041_
  // after it is not decoded a second time, so the result holds the literal _x0041_ and no "A".
  const std::string shared =
      "<si><t>plain</t></si>"
      "<si><r><rPr><b/></rPr><t>ri</t></r><r><t xml:space=\"preserve\"> </t></r><r><t>ch</t></r>"
      "<rPh sb=\"0\" eb=\"1\"><t>フリ</t></rPh></si>"
      "<si><t>a_x000D_b_x005F_x0041_</t></si>";
  const std::string cells = R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)"
                            R"(<row r="2"><c r="A2" t="s"><v>1</v></c></row>)"
                            R"(<row r="3"><c r="A3" t="inlineStr"><is><t>inline</t></is></c></row>)"
                            R"(<row r="4"><c r="A4" t="e"><v>#N/A</v></c></row>)"
                            R"(<row r="5"><c r="A5" t="e"><f>1/0</f><v>#DIV/0!</v></c></row>)"
                            R"(<row r="6"><c r="A6" t="d"><v>2024-03-01T08:30:00</v></c></row>)"
                            R"(<row r="7"><c r="A7"><f>A1</f><v>1E20</v></c></row>)"
                            R"(<row r="8"><c r="A8" t="str"><f>A1</f><v>cached</v></c></row>)"
                            R"(<row r="9"><c r="A9" t="s"><v>2</v></c></row>)"
                            R"(<row r="10"><c r="A10"/><c r="B10" t="b"><v>1</v></c></row>)";
  const auto sheets = read_ok(zip_of(book_parts(sheet_xml(cells), shared)));
  ASSERT_EQ(sheets.size(), 1u);
  // B10 is the one cell in the second column, and it widens all ten rows to two cells.
  EXPECT_EQ(sheets[0].rows, (Rows{{"plain", ""},
                                  {"ri ch", ""},
                                  {"inline", ""},
                                  {"#N/A", ""},
                                  {"#DIV/0!", ""},
                                  {"2024-03-01T08:30:00", ""},
                                  {"100000000000000000000", ""},
                                  {"cached", ""},
                                  {"a\rb_x0041_", ""},
                                  {"", "true"}}));
}

// --- Round trips -----------------------------------------------------------------

std::vector<TagDef> sample_tags() {
  std::vector<TagDef> tags(3);
  tags[0].name = "AI_01";
  // A comma, double quotes and a line break in one text: each of them makes CSV quoting necessary,
  // so a mistake in writing or splitting would show in the round trip.
  tags[0].desc = "1#, 2# 罐 \"出口\"\n温度";
  tags[0].group = "车间 A";
  tags[0].unit = "℃";
  tags[0].lo = -20.5;
  tags[0].hi = 180;
  tags[0].sp = 0.1;
  tags[0].scale = 0.5;
  tags[0].offset = -3;
  tags[0].decimals = 2;
  tags[0].device = "PLC1";
  tags[0].address = "40001";
  tags[0].poll_interval_ms = 500;
  tags[1].name = "Calc_1";
  tags[1].kind = TagKind::calc;
  tags[1].expression = "AI_01 * 2";
  tags[2].name = "SP_1";
  tags[2].kind = TagKind::internal;
  tags[2].data_type = DataType::int_;
  tags[2].access = PointAccess::read_write;
  // A large value tests that the number survives being written as text and read back in both
  // formats.
  tags[2].hi = 1e20;
  return tags;
}

TEST(TagTableRoundTrip, ExportThenImport) {
  const auto tags = sample_tags();
  const auto xlsx = tio::export_xlsx(tags);
  ASSERT_TRUE(xlsx.has_value()) << xlsx.error().joined();
  const auto empty_xlsx = tio::export_xlsx({});
  ASSERT_TRUE(empty_xlsx.has_value());
  using Reader = tio::ImportResult (*)(std::string_view, TagImportMode,
                                       const quarn_core::project::ProjectView&);
  // The CSV and XLSX importers have the same signature, so a function pointer lets one loop body
  // check both formats against the same tags.
  const struct {
    const char* what;
    Reader read;
    std::string full;
    std::string empty;
  } formats[] = {
      {"csv", &tio::import_csv_all, tio::export_csv(tags), tio::export_csv({})},
      {"xlsx", &tio::import_xlsx_all, *xlsx, *empty_xlsx},
  };
  for (const auto& f : formats) {
    SCOPED_TRACE(f.what);
    const auto r = f.read(f.full, TagImportMode::update, {});
    ASSERT_TRUE(r.has_value()) << problem_text(r.error().front());
    ASSERT_EQ(r->tags.size(), tags.size());
    // The project passed in is empty, so all the tags count as added even though the mode is
    // update.
    EXPECT_EQ(r->added, tags.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
      // Compares the cell texts that a tag is exported as, in the original order, and not the
      // structs themselves. A field that row_cells does not write would go unnoticed here.
      EXPECT_EQ(tio::row_cells(r->tags[i]), tio::row_cells(tags[i])) << tags[i].name;
    }
    // An export without tags is answered on import with the same single error as a file of zero
    // bytes, and not with an empty success.
    const auto none = f.read(f.empty, TagImportMode::update, {});
    ASSERT_FALSE(none.has_value());
    ASSERT_EQ(none.error().size(), 1u);
    EXPECT_EQ(problem_text(none.error()[0]), "-|1|-|文件中没有读取到任何点位数据行");
  }
}

}  // namespace
