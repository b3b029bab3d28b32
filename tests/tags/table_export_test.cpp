// The exchange files the tag export writes: CSV bytes, and the XLSX workbook
// opened with a ZIP and an XML reader.

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "core/tag_table/tag_def.hpp"
#include "core/text/utf8.hpp"
#include "support/temp_dir.hpp"
#include "tags/table_io/export.hpp"

namespace {

namespace fs = std::filesystem;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;
using quarn_tags::table_io::export_csv;
using quarn_tags::table_io::export_xlsx;
using quarn_tags::table_io::row_cells;

// The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding of a CSV file.
// It comes before the header even when the table is empty.
const std::string kBom = "\xEF\xBB\xBF";
// The 17 headings in the order of the cells in a row; lines end in a bare line feed.
const std::string kHeaderLine =
    "变量名,描述,分组,类别,数据类型,读写模式,单位,下限,上限,设定值,缩放,偏移,小数位,设备,地址,"
    "采集周期ms,公式\n";

// Starts from a default TagDef, so a row names only what it changes. The test of edit is needed
// because calling an empty std::function throws.
TagDef tag(std::string name, const std::function<void(TagDef&)>& edit = {}) {
  TagDef t;
  t.name = std::move(name);
  if (edit) edit(t);
  return t;
}

TEST(TagCsvExport, EmptyTableIsMarkAndHeader) { EXPECT_EQ(export_csv({}), kBom + kHeaderLine); }

// A default tag already fills several cells: the default group, scale 1, offset 0 and an interval
// of 1000. The rows below differ from that line only where their edit says so.
TEST(TagCsvExport, RowsGolden) {
  const struct {
    const char* what;
    TagDef tag;
    std::string line;
  } rows[] = {
      {"no limits or decimals: runs of commas, scale and offset always", tag("T1"),
       "T1,,默认分组,io,float,read_only,,,,,1,0,,,,1000,\n"},
      {"a comma quotes the cell", tag("T2", [](TagDef& t) { t.desc = "1#, 2# tank"; }),
       "T2,\"1#, 2# tank\",默认分组,io,float,read_only,,,,,1,0,,,,1000,\n"},
      {"quotes are doubled", tag("T3", [](TagDef& t) { t.desc = "6\" pipe"; }),
       "T3,\"6\"\" pipe\",默认分组,io,float,read_only,,,,,1,0,,,,1000,\n"},
      {"a line break stays inside the quotes",
       tag("T4", [](TagDef& t) { t.desc = "line1\nline2"; }),
       "T4,\"line1\nline2\",默认分组,io,float,read_only,,,,,1,0,,,,1000,\n"},
      {"numbers in plain decimal, names as stored",
       tag(" T5 ",
           [](TagDef& t) {
             t.lo = 0.1;
             t.hi = 100.0;
             // Written out as 22 digits; the export uses no exponent for large values, nor for
             // small ones such as 1e-7 further down.
             t.sp = 1e21;
             t.scale = -0.5;
             // The sign of a negative zero survives as "-0".
             t.offset = -0.0;
             t.decimals = 2;
           }),
       " T5 ,,默认分组,io,float,read_only,,0.1,100,1000000000000000000000,-0.5,-0,2,,,1000,\n"},
      {"small numbers, words and every text column",
       tag("C1",
           [](TagDef& t) {
             t.kind = TagKind::calc;
             t.data_type = quarn_core::tag_table::DataType::bool_;
             t.access = quarn_core::screen::PointAccess::read_write;
             // An emptied group exports as a blank cell: the default group belongs to a new TagDef
             // and is not filled in by the export.
             t.group = "";
             t.unit = "℃";
             t.lo = 1e-7;
             t.device = "PLC1";
             t.address = "DB1.0";
             // The largest 64-bit unsigned value. Passing it through a double would round it up to
             // 18446744073709551616, so the last digit shows that it stays an integer.
             t.poll_interval_ms = 18446744073709551615u;
             t.expression = "max(a, b)";
             t.channel_id = "ch1";  // not exported
           }),
       "C1,,,calc,bool,read_write,℃,0.0000001,,,1,0,,PLC1,DB1.0,18446744073709551615,"
       "\"max(a, b)\"\n"},
  };
  std::vector<TagDef> all;
  std::string expected = kBom + kHeaderLine;
  for (const auto& r : rows) {
    // Exported alone, then again in one table below, which shows that the mark and header are
    // written once and that rows do not influence one another.
    EXPECT_EQ(export_csv(std::vector{r.tag}), kBom + kHeaderLine + r.line) << r.what;
    all.push_back(r.tag);
    expected += r.line;
  }
  EXPECT_EQ(export_csv(all), expected) << "rows in table order";
}

// --- XLSX ------------------------------------------------------------------------

// The entries of a workbook held in memory.
class Workbook {
 public:
  // The archive reads straight from the caller's bytes without copying them, so the string has to
  // outlive this object.
  explicit Workbook(const std::string& bytes) {
    zip_error_t err;
    zip_error_init(&err);
    // The 0 tells libzip not to free the buffer, which still belongs to the caller's string.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (src != nullptr) archive_ = zip_open_from_source(src, ZIP_RDONLY, &err);
    // libzip takes over the source only when opening succeeds; after a failure it is still ours
    // and would leak.
    if (archive_ == nullptr && src != nullptr) zip_source_free(src);
    zip_error_fini(&err);
  }
  ~Workbook() {
    // Closes without writing anything back and releases the source with the archive.
    if (archive_ != nullptr) zip_discard(archive_);
  }
  // A copy would share the handle, and both destructors would discard it.
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  [[nodiscard]] bool is_open() const { return archive_ != nullptr; }

  // An entry that cannot be opened leaves the text empty. Parsing then fails with the entry's name
  // in the report, and the caller goes on with a document in which lookups find nothing.
  [[nodiscard]] pugi::xml_document xml(const char* name) const {
    pugi::xml_document doc;
    std::string text;
    if (zip_file_t* f = zip_fopen(archive_, name, 0)) {
      char buf[8192];
      // Signed, because zip_fread returns -1 on an error; the loop stops on that as well as on the
      // 0 at the end.
      zip_int64_t n = 0;
      while ((n = zip_fread(f, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
      zip_fclose(f);
    }
    // load_buffer keeps its own copy, so the document stays valid after the local text is gone.
    EXPECT_TRUE(doc.load_buffer(text.data(), text.size())) << name;
    return doc;
  }

 private:
  zip_t* archive_ = nullptr;
};

// Row number -> column letter -> text; the style index of each cell alongside.
struct SheetCells {
  std::map<int, std::map<std::string, std::string>> text;
  // Indexes into the cellXfs list of the style sheet, which style_is_bold() resolves.
  std::map<int, std::map<std::string, unsigned>> style;
  std::vector<std::string> non_text;  // cells that are not string cells
  std::vector<double> widths;         // of every <col>
};

// Keeps the capital letters of a cell reference: "B12" gives "B".
std::string column_of(const std::string& ref) {
  std::string col;
  for (const char c : ref) {
    if (c >= 'A' && c <= 'Z') col.push_back(c);
  }
  return col;
}

// The shared strings are loaded first because a cell of type "s" holds only an index into them;
// inline strings carry their own text. Both end up as plain text in the same map.
SheetCells read_sheet(const Workbook& book) {
  std::vector<std::string> shared;
  const auto sst = book.xml("xl/sharedStrings.xml");
  for (auto si : sst.child("sst").children("si")) shared.push_back(si.child("t").text().get());

  SheetCells out;
  const auto sheet = book.xml("xl/worksheets/sheet1.xml");
  const auto ws = sheet.child("worksheet");
  for (auto col : ws.child("cols").children("col"))
    out.widths.push_back(col.attribute("width").as_double());
  for (auto row : ws.child("sheetData").children("row")) {
    const int r = row.attribute("r").as_int();
    for (auto c : row.children("c")) {
      const std::string ref = c.attribute("r").value();
      const std::string type = c.attribute("t").value();
      std::string text;
      if (type == "s") {
        // at() throws on an index beyond the string table, so a broken reference fails the test.
        text = shared.at(c.child("v").text().as_uint());
      } else if (type == "inlineStr") {
        text = c.child("is").child("t").text().get();
      } else {
        // Numbers and cells that carry nothing but a style land here too. Their raw value is still
        // stored, so they also take part in the row comparison.
        out.non_text.push_back(ref);
        text = c.child("v").text().get();
      }
      out.text[r][column_of(ref)] = text;
      out.style[r][column_of(ref)] = c.attribute("s").as_uint();
    }
  }
  return out;
}

// Follows the cell's style index to its xf entry, from there by fontId to the font, and looks for
// a b element in it. An index outside either list counts as not bold.
bool style_is_bold(const Workbook& book, unsigned xf_index) {
  const auto styles = book.xml("xl/styles.xml");
  const auto sheet = styles.child("styleSheet");
  std::vector<pugi::xml_node> xfs;
  for (auto xf : sheet.child("cellXfs").children("xf")) xfs.push_back(xf);
  std::vector<pugi::xml_node> fonts;
  for (auto f : sheet.child("fonts").children("font")) fonts.push_back(f);
  if (xf_index >= xfs.size()) return false;
  const unsigned font = xfs[xf_index].attribute("fontId").as_uint();
  return font < fonts.size() && fonts[font].child("b");
}

// Good for the first 26 columns, which covers the 17 in use: 0 gives A and 16 gives Q.
std::string letter(std::size_t col) { return std::string(1, static_cast<char>('A' + col)); }

// Points the temporary directory at a folder of the test's own, so what the
// writer leaves behind can be seen.
class TagXlsxExport : public ::testing::Test {
 protected:
  // The old value is saved before it is overwritten, and the folder is created before any export
  // can need it.
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    fs::create_directories(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
  }
  void TearDown() override {
    // An unset variable is unset again and not left as an empty string, so tests that run later
    // find the environment they started with.
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  [[nodiscard]] fs::path tmp() const { return dir_.root() / "tmp"; }
  [[nodiscard]] bool tmp_is_empty() const { return fs::is_empty(tmp()); }

 private:
  halvane_test::TempDir dir_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(TagXlsxExport, SheetHeaderAndTextCells) {
  const std::vector<TagDef> tags{
      tag("T1",
          [](TagDef& t) {
            t.desc = "一号罐液位";
            t.lo = 0.1;
            t.hi = 100;
            t.decimals = 1;
          }),
      tag("T2", [](TagDef& t) { t.desc = std::string(1000, 'x'); }),
  };
  const auto bytes = export_xlsx(tags);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().joined();
  EXPECT_TRUE(tmp_is_empty());
  const Workbook book(*bytes);
  ASSERT_TRUE(book.is_open());

  const auto wb = book.xml("xl/workbook.xml");
  std::vector<std::string> sheet_names;
  for (auto s : wb.child("workbook").child("sheets").children("sheet"))
    sheet_names.emplace_back(s.attribute("name").value());
  EXPECT_EQ(sheet_names, std::vector<std::string>{"点表"});

  const SheetCells cells = read_sheet(book);
  // front() is evaluated only when the check fails, and then the list has an element.
  EXPECT_TRUE(cells.non_text.empty()) << cells.non_text.front();
  ASSERT_EQ(cells.text.size(), 3u);
  const auto& header = cells.text.at(1);
  ASSERT_EQ(header.size(), 17u);
  for (std::size_t col = 0; col < 17; ++col) {
    EXPECT_EQ(header.at(letter(col)), quarn_tags::table_io::kColumns[col].header);
    EXPECT_TRUE(style_is_bold(book, cells.style.at(1).at(letter(col)))) << letter(col);
  }
  // Sheet rows count from 1 and the header takes the first, so tag k is in row k + 2.
  for (std::size_t k = 0; k < tags.size(); ++k) {
    const auto texts = row_cells(tags[k]);
    const auto& row = cells.text.at(static_cast<int>(k) + 2);
    std::map<std::string, std::string> expected;
    for (std::size_t col = 0; col < 17; ++col) {
      // Blank texts are left out of the expected map, so a cell written for one would make the
      // comparison fail.
      if (!texts[col].empty()) expected[letter(col)] = texts[col];
    }
    EXPECT_EQ(row, expected) << "row " << k + 2 << ": the CSV texts, blanks absent";
    for (const auto& [col, s] : cells.style.at(static_cast<int>(k) + 2))
      EXPECT_FALSE(style_is_bold(book, s)) << col;
  }

  // Widths as characters of the default font: 1790 px is just under 256.
  ASSERT_EQ(cells.widths.size(), 17u);
  for (const double w : cells.widths) EXPECT_LE(w, 256.0);
  // Column B holds the 1000-character description, while column A has only short names and its
  // heading.
  EXPECT_GT(cells.widths[1], 250.0) << "the long description reaches the cap";
  EXPECT_LT(cells.widths[0], 20.0);
}

TEST_F(TagXlsxExport, EmptyTableHasOnlyTheHeader) {
  const auto bytes = export_xlsx({});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().joined();
  const Workbook book(*bytes);
  const SheetCells cells = read_sheet(book);
  ASSERT_EQ(cells.text.size(), 1u);
  EXPECT_EQ(cells.text.at(1).size(), 17u);
}

TEST_F(TagXlsxExport, CellLengthIsCountedInCharacters) {
  // Each character takes three bytes in UTF-8, so the text is 98301 bytes long; a limit counted in
  // bytes would refuse it.
  std::string longest;
  for (int i = 0; i < 32767; ++i) longest += "液";
  const auto written = export_xlsx(std::vector{tag("T1", [&](TagDef& t) { t.desc = longest; })});
  ASSERT_TRUE(written.has_value()) << written.error().joined();
  const Workbook book(*written);
  const SheetCells cells = read_sheet(book);
  EXPECT_EQ(cells.text.at(2).at("B"), longest);

  // One character more, 32768, is refused. T2 is the second tag, hence row 3 in the message.
  const auto refused =
      export_xlsx(std::vector{tag("T1"), tag("T2", [&](TagDef& t) { t.desc = longest + "液"; })});
  ASSERT_FALSE(refused.has_value());
  const std::string& message = refused.error().message();
  EXPECT_TRUE(message.starts_with("写入第 3 行失败：")) << message;
  // Some reason must follow the prefix; its wording is left open.
  EXPECT_GT(message.size(), std::string("写入第 3 行失败：").size());
  EXPECT_TRUE(tmp_is_empty()) << "removed after a failure too";
}

}  // namespace
