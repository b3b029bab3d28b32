// The workbook reader of the tag import: libzip over the uploaded bytes and
// pugixml for the parts. Only what the import needs is read: the package and
// workbook relationships, the sheet list, the shared strings, which cell
// formats show dates, and the cells of each worksheet.

#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "core/json/number_format.hpp"
#include "core/text/decimal.hpp"
#include "core/text/white_space.hpp"
#include "tags/table_io/import.hpp"
#include "tags/table_io/parse_rows.hpp"

namespace quarn_tags::table_io {

namespace {

constexpr std::string_view kWorkbookSheet = "Excel";
// Rows and columns a worksheet can address.
constexpr std::uint32_t kSheetRowsMax = 1048576;
constexpr std::uint32_t kSheetColumnsMax = 16384;

ImportRowError problem(std::string_view sheet, std::string message) {
  return {std::string(sheet), 1, "file", std::move(message)};
}

std::string not_xlsx(std::string_view why) { return fmt::format("不是有效的 .xlsx 文件：{}", why); }
std::string cannot_open(std::string_view why) {
  return fmt::format("无法打开 .xlsx 文件：{}", why);
}
std::string sheet_failed(std::string_view why) { return fmt::format("读取工作表失败：{}", why); }
std::string cell_failed(std::string_view why) { return fmt::format("读取单元格失败：{}", why); }

std::string zip_message(zip_error_t* e) { return zip_error_strerror(e); }

// The archive over the caller's bytes; libzip keeps no copy of them.
class Archive {
 public:
  static std::expected<Archive, std::string> open(std::string_view bytes) {
    // libzip takes an empty source for a new, empty archive.
    if (bytes.empty()) return std::unexpected(std::string("文件为空"));
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    zip_t* za = nullptr;
    // The consistency check reads every entry's local header against the
    // directory, so a damaged header is found before anything is unpacked.
    if (src != nullptr) za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (za == nullptr) {
      std::string why = zip_message(&err);
      if (src != nullptr) zip_source_free(src);
      zip_error_fini(&err);
      return std::unexpected(std::move(why));
    }
    zip_error_fini(&err);
    return Archive(za);
  }
  Archive(Archive&& o) noexcept : za_(std::exchange(o.za_, nullptr)) {}
  Archive& operator=(Archive&&) = delete;
  ~Archive() {
    if (za_ != nullptr) zip_discard(za_);
  }

  // The declared unpacked sizes added up, saturating.
  [[nodiscard]] std::expected<std::uint64_t, std::string> declared_total() const {
    const zip_int64_t n = zip_get_num_entries(za_, 0);
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      if (zip_stat_index(za_, static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
          (st.valid & ZIP_STAT_SIZE) == 0) {
        return std::unexpected(zip_strerror(za_));
      }
      const std::uint64_t size = st.size;
      total = size > std::numeric_limits<std::uint64_t>::max() - total
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + size;
    }
    return total;
  }

  // Whether a part of that name exists; part names ignore ASCII case.
  [[nodiscard]] std::optional<zip_uint64_t> locate(const std::string& name) const {
    const zip_int64_t i = zip_name_locate(za_, name.c_str(), ZIP_FL_NOCASE);
    if (i < 0) return std::nullopt;
    return static_cast<zip_uint64_t>(i);
  }

  // The entry unpacked, never more than its declared size: a directory that
  // understates a size cannot make us inflate past it.
  [[nodiscard]] std::expected<std::string, std::string> read(zip_uint64_t index,
                                                             const std::string& name) const {
    zip_stat_t st;
    if (zip_stat_index(za_, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
      return std::unexpected(fmt::format("部件 {}：{}", name, zip_strerror(za_)));
    }
    zip_file_t* f = zip_fopen_index(za_, index, 0);
    if (f == nullptr) return std::unexpected(fmt::format("部件 {}：{}", name, zip_strerror(za_)));
    std::string out(st.size, '\0');
    std::size_t got = 0;
    std::string failure;
    for (;;) {
      if (got == out.size()) {
        // One byte more than declared is enough to know the entry lies.
        char extra = 0;
        const zip_int64_t n = zip_fread(f, &extra, 1);
        if (n > 0) {
          failure = fmt::format("部件 {} 解压后超过声明的大小 {} 字节", name, st.size);
        } else if (n < 0) {
          failure = fmt::format("部件 {}：{}", name, zip_error_strerror(zip_file_get_error(f)));
        }
        break;
      }
      const zip_int64_t n = zip_fread(f, out.data() + got, out.size() - got);
      if (n < 0) {
        failure = fmt::format("部件 {}：{}", name, zip_error_strerror(zip_file_get_error(f)));
        break;
      }
      if (n == 0) {
        failure = fmt::format("部件 {} 解压后不足声明的大小 {} 字节", name, st.size);
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    zip_fclose(f);
    if (!failure.empty()) return std::unexpected(std::move(failure));
    return out;
  }

 private:
  explicit Archive(zip_t* za) : za_(za) {}
  zip_t* za_;
};

// Element names without their namespace prefix.
std::string_view local_name(const pugi::xml_node& n) {
  std::string_view s = n.name();
  const auto colon = s.find(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

std::string_view attr_local(const pugi::xml_node& n, std::string_view want) {
  for (const pugi::xml_attribute a : n.attributes()) {
    std::string_view s = a.name();
    const auto colon = s.find(':');
    if (colon != std::string_view::npos) s.remove_prefix(colon + 1);
    if (s == want) return a.value();
  }
  return {};
}

template <class F>
void each_child(const pugi::xml_node& n, std::string_view name, F&& f) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local_name(c) == name) f(c);
  }
}

pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  }
  return {};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Stored text with the _xHHHH_ escapes of the format decoded; writers use
// them for control characters, and _x005F_ for a literal underscore.
void append_stored_text(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto u = s.find("_x", i);
    if (u == std::string_view::npos || u + 7 > s.size()) {
      out.append(s.substr(i));
      return;
    }
    out.append(s.substr(i, u - i));
    char32_t c = 0;
    bool ok = s[u + 6] == '_';
    for (std::size_t k = 2; ok && k < 6; ++k) {
      const int d = hex_digit(s[u + k]);
      ok = d >= 0;
      c = (c << 4) | static_cast<char32_t>(d < 0 ? 0 : d);
    }
    if (ok && !(c >= 0xD800 && c <= 0xDFFF)) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
      i = u + 7;
    } else {
      out.append("_x");
      i = u + 2;
    }
  }
}

// A string item (<si> or <is>): its own <t>, or its runs joined; phonetic
// runs (<rPh>) are left out.
std::string string_item(const pugi::xml_node& item) {
  std::string out;
  for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = local_name(c);
    if (name == "t") {
      append_stored_text(out, c.child_value());
    } else if (name == "r") {
      if (const pugi::xml_node t = child(c, "t")) append_stored_text(out, t.child_value());
    }
  }
  return out;
}

// Parse flags: a lone whitespace text (a run of one space) is kept, the
// DOCTYPE is skipped and only the predefined entities are expanded.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_ws_pcdata_single;

std::expected<pugi::xml_document, std::string> parse_part(const std::string& text,
                                                          const std::string& name) {
  pugi::xml_document doc;
  const pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), kParseFlags);
  if (!r) {
    return std::unexpected(
        fmt::format("部件 {} 不是格式正确的 XML（{}，位置 {}）", name, r.description(), r.offset));
  }
  return doc;
}

// Part names are absolute; a target is relative to the part that names it.
std::string resolve_target(std::string_view base_dir, std::string_view target) {
  std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                               : std::string(base_dir) + std::string(target);
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (const auto seg : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(seg);
  }
  return out;
}

std::string_view dir_of(std::string_view part) {
  const auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : part.substr(0, slash + 1);
}

std::string rels_of(std::string_view part) {
  return fmt::format(
      "{}_rels/{}.rels", dir_of(part),
      part.substr(part.rfind('/') == std::string_view::npos ? 0 : part.rfind('/') + 1));
}

struct Relationship {
  std::string type_suffix;  // the last segment of the type URI
  std::string target;       // resolved part name
};

// The relationships of a part by id; external targets are left out.
std::expected<std::map<std::string, Relationship, std::less<>>, std::string> relationships(
    const Archive& za, std::string_view part, bool required) {
  std::map<std::string, Relationship, std::less<>> out;
  const std::string name = rels_of(part);
  const auto index = za.locate(name);
  if (!index) {
    if (required) return std::unexpected(fmt::format("缺少部件 {}", name));
    return out;
  }
  auto text = za.read(*index, name);
  if (!text) return std::unexpected(std::move(text.error()));
  auto doc = parse_part(*text, name);
  if (!doc) return std::unexpected(std::move(doc.error()));
  each_child(doc->document_element(), "Relationship", [&](const pugi::xml_node& r) {
    if (std::string_view(r.attribute("TargetMode").value()) == "External") return;
    std::string_view type = r.attribute("Type").value();
    type.remove_prefix(type.rfind('/') == std::string_view::npos ? 0 : type.rfind('/') + 1);
    out.emplace(r.attribute("Id").value(),
                Relationship{std::string(type),
                             resolve_target(dir_of(part), r.attribute("Target").value())});
  });
  return out;
}

// Whether a number format code shows a date or a time: after quoted text,
// escaped characters and bracketed parts (colours, locales, conditions) are
// set aside, a d, m, y, h or s letter remains; an elapsed-time bracket such
// as [h] counts as time.
bool is_date_format_code(std::string_view code) {
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const auto close = code.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      const auto close = code.find(']', i + 1);
      if (close == std::string_view::npos) return false;
      const std::string_view inner = code.substr(i + 1, close - i - 1);
      if (!inner.empty() && std::all_of(inner.begin(), inner.end(), [&](char k) {
            return k == inner[0] &&
                   (k == 'h' || k == 'H' || k == 'm' || k == 'M' || k == 's' || k == 'S');
          })) {
        return true;
      }
      i = close;
    } else {
      switch (c) {
        case 'd':
        case 'D':
        case 'm':
        case 'M':
        case 'y':
        case 'Y':
        case 'h':
        case 'H':
        case 's':
        case 'S':
          return true;
        default:
          break;
      }
    }
  }
  return false;
}

bool is_builtin_date_format(unsigned long id) {
  return (id >= 14 && id <= 22) || (id >= 45 && id <= 47);
}

std::optional<std::uint64_t> read_unsigned(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

struct Workbook {
  struct SheetEntry {
    std::string name;
    std::optional<std::string> part;  // absent when no relationship leads to one
  };
  std::vector<SheetEntry> sheets;
  std::vector<std::string> shared;
  std::vector<bool> date_styles;  // by cell format (xf) index
};

std::expected<std::string, std::string> read_part(const Archive& za, const std::string& name) {
  const auto index = za.locate(name);
  if (!index) return std::unexpected(fmt::format("缺少部件 {}", name));
  return za.read(*index, name);
}

std::expected<Workbook, std::string> open_workbook(const Archive& za) {
  auto package = relationships(za, "", true);
  if (!package) return std::unexpected(std::move(package.error()));
  std::string workbook_part;
  for (const auto& [id, rel] : *package) {
    if (rel.type_suffix == "officeDocument") workbook_part = rel.target;
  }
  if (workbook_part.empty()) return std::unexpected(std::string("包关系中没有工作簿部件"));

  auto text = read_part(za, workbook_part);
  if (!text) return std::unexpected(std::move(text.error()));
  auto doc = parse_part(*text, workbook_part);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const pugi::xml_node root = doc->document_element();
  if (local_name(root) != "workbook") {
    return std::unexpected(fmt::format("部件 {} 不是工作簿", workbook_part));
  }
  auto rels = relationships(za, workbook_part, true);
  if (!rels) return std::unexpected(std::move(rels.error()));

  Workbook wb;
  each_child(child(root, "sheets"), "sheet", [&](const pugi::xml_node& s) {
    Workbook::SheetEntry entry{s.attribute("name").value(), std::nullopt};
    if (const auto it = rels->find(attr_local(s, "id")); it != rels->end()) {
      entry.part = it->second.target;
    }
    wb.sheets.push_back(std::move(entry));
  });

  for (const auto& [id, rel] : *rels) {
    if (rel.type_suffix == "sharedStrings") {
      auto sst_text = read_part(za, rel.target);
      if (!sst_text) return std::unexpected(std::move(sst_text.error()));
      auto sst = parse_part(*sst_text, rel.target);
      if (!sst) return std::unexpected(std::move(sst.error()));
      each_child(sst->document_element(), "si",
                 [&](const pugi::xml_node& si) { wb.shared.push_back(string_item(si)); });
    } else if (rel.type_suffix == "styles") {
      auto styles_text = read_part(za, rel.target);
      if (!styles_text) return std::unexpected(std::move(styles_text.error()));
      auto styles = parse_part(*styles_text, rel.target);
      if (!styles) return std::unexpected(std::move(styles.error()));
      const pugi::xml_node sroot = styles->document_element();
      std::map<unsigned long, bool> custom;  // format id -> shows a date or time
      each_child(child(sroot, "numFmts"), "numFmt", [&](const pugi::xml_node& f) {
        custom[f.attribute("numFmtId").as_ullong()] =
            is_date_format_code(f.attribute("formatCode").value());
      });
      each_child(child(sroot, "cellXfs"), "xf", [&](const pugi::xml_node& xf) {
        const unsigned long id = xf.attribute("numFmtId").as_ullong();
        const auto it = custom.find(id);
        wb.date_styles.push_back(it != custom.end() ? it->second : is_builtin_date_format(id));
      });
    }
  }
  return wb;
}

// A cell reference such as "BL20001" as (row, column), both 1-based.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_ref(std::string_view ref) {
  std::size_t i = 0;
  std::uint32_t col = 0;
  while (i < ref.size() && i < 4) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
    ++i;
  }
  if (i == 0 || col > kSheetColumnsMax) return std::nullopt;
  const auto row = read_unsigned(ref.substr(i));
  if (!row || *row == 0 || *row > kSheetRowsMax) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(*row), col};
}

using Position = std::pair<std::uint32_t, std::uint32_t>;  // row, column

// The text of one cell, or why it cannot be read.
std::expected<std::string, std::string> cell_value_text(const pugi::xml_node& c,
                                                        const Workbook& wb) {
  const std::string_view type = c.attribute("t").value();
  const pugi::xml_node v = child(c, "v");
  const std::string_view value = v.child_value();
  if (type == "inlineStr") {
    const pugi::xml_node is = child(c, "is");
    if (is) return string_item(is);
    std::string out;  // a formula string may still hold its value in <v>
    append_stored_text(out, value);
    return out;
  }
  if (type == "s") {
    if (!v) return std::string();
    const auto index = read_unsigned(value);
    if (!index || *index >= wb.shared.size()) {
      return std::unexpected(
          fmt::format("共享字符串索引 '{}' 超出范围（共 {} 条）", value, wb.shared.size()));
    }
    return wb.shared[*index];
  }
  if (type == "str" || type == "d" || type == "e") {
    std::string out;
    append_stored_text(out, value);
    return out;
  }
  if (type == "b") {
    if (!v) return std::string();
    if (value == "1" || value == "true") return std::string("true");
    if (value == "0" || value == "false") return std::string("false");
    return std::unexpected(fmt::format("布尔值 '{}' 无效", value));
  }
  if (type.empty() || type == "n") {
    if (!v || value.empty()) return std::string();
    const auto x = quarn_core::text::read_decimal(value);
    if (!x) return std::unexpected(fmt::format("数值 '{}' 无效", value));
    const auto style = read_unsigned(c.attribute("s").value());
    if (style && *style < wb.date_styles.size() && wb.date_styles[*style]) {
      return quarn_core::json::format_plain_double(*x);
    }
    return number_cell_text(*x);
  }
  return std::unexpected(fmt::format("未知的单元格类型 '{}'", type));
}

// One worksheet's kept cells made into a sheet; none when nothing was kept.
std::optional<ImportSheet> make_sheet(std::string name, std::map<Position, std::string>& cells) {
  if (cells.empty()) return std::nullopt;
  const std::uint32_t top = cells.begin()->first.first;
  const std::uint32_t bottom = cells.rbegin()->first.first;
  std::uint32_t width = 0;
  for (const auto& [pos, text] : cells) width = std::max(width, pos.second);
  ImportSheet sheet{std::move(name), top, {}};
  sheet.rows.assign(bottom - top + 1, std::vector<std::string>(width));
  for (auto& [pos, text] : cells) sheet.rows[pos.first - top][pos.second - 1] = std::move(text);
  return sheet;
}

std::expected<std::optional<ImportSheet>, ImportRowError> read_sheet(
    const Archive& za, const Workbook& wb, const Workbook::SheetEntry& entry) {
  if (!entry.part) {
    return std::unexpected(problem(entry.name, sheet_failed("工作簿关系中找不到该工作表的部件")));
  }
  auto text = read_part(za, *entry.part);
  if (!text) return std::unexpected(problem(entry.name, sheet_failed(text.error())));
  auto doc = parse_part(*text, *entry.part);
  if (!doc) return std::unexpected(problem(entry.name, sheet_failed(doc.error())));
  text->clear();
  text->shrink_to_fit();
  const pugi::xml_node root = doc->document_element();
  if (local_name(root) != "worksheet") {
    return std::unexpected(
        problem(entry.name, sheet_failed(fmt::format("部件 {} 不是工作表", *entry.part))));
  }

  std::map<Position, std::string> cells;
  std::uint32_t row_no = 0;
  for (pugi::xml_node row = child(root, "sheetData").first_child(); row; row = row.next_sibling()) {
    if (row.type() != pugi::node_element || local_name(row) != "row") continue;
    if (const pugi::xml_attribute r = row.attribute("r")) {
      const auto n = read_unsigned(r.value());
      if (!n || *n == 0 || *n > kSheetRowsMax) {
        return std::unexpected(
            problem(entry.name, cell_failed(fmt::format("行号 '{}' 无效", r.value()))));
      }
      row_no = static_cast<std::uint32_t>(*n);
    } else {
      ++row_no;  // rows without a number follow the one before
    }
    std::uint32_t col_no = 0;
    for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || local_name(c) != "c") continue;
      Position pos{row_no, col_no + 1};
      if (const pugi::xml_attribute r = c.attribute("r")) {
        const auto ref = parse_ref(r.value());
        if (!ref) {
          return std::unexpected(
              problem(entry.name, cell_failed(fmt::format("单元格引用 '{}' 无效", r.value()))));
        }
        pos = *ref;
      }
      if (pos.first > kSheetRowsMax || pos.second > kSheetColumnsMax) {
        return std::unexpected(problem(entry.name, cell_failed("单元格位置超出工作表范围")));
      }
      col_no = pos.second;
      auto value = cell_value_text(c, wb);
      if (!value) return std::unexpected(problem(entry.name, cell_failed(value.error())));
      if (quarn_core::text::trim(*value).empty()) continue;
      if (pos.first > kMaxSheetRow || pos.second > kMaxSheetColumn) {
        return std::unexpected(problem(
            entry.name, fmt::format("表格太大：第 {} 行第 {} 列有内容，最多支持 {} 行、{} 列",
                                    pos.first, pos.second, kMaxSheetRow - 1, kMaxSheetColumn)));
      }
      cells.insert_or_assign(pos, std::move(*value));
    }
  }
  return make_sheet(entry.name, cells);
}

}  // namespace

std::string number_cell_text(double x) {
  constexpr double kIntegerBound = 9e15;
  constexpr double kIntegerTolerance = 1e-9;
  const double whole = std::trunc(x);
  if (std::fabs(x) < kIntegerBound && std::fabs(x - whole) < kIntegerTolerance) {
    std::string out;
    quarn_core::json::append_integer(out, static_cast<std::int64_t>(whole));
    return out;
  }
  return quarn_core::json::format_plain_double(x);
}

std::expected<std::vector<ImportSheet>, ImportRowError> read_xlsx_sheets(std::string_view bytes) {
  auto za = Archive::open(bytes);
  if (!za) return std::unexpected(problem(kWorkbookSheet, not_xlsx(za.error())));
  const auto total = za->declared_total();
  if (!total) return std::unexpected(problem(kWorkbookSheet, not_xlsx(total.error())));
  if (*total > kMaxUnpackedBytes) {
    return std::unexpected(
        problem(kWorkbookSheet, fmt::format("文件解压后过大（约 {} MB，上限 {} MB）",
                                            *total / 1048576, kMaxUnpackedBytes / 1048576)));
  }
  auto wb = open_workbook(*za);
  if (!wb) return std::unexpected(problem(kWorkbookSheet, cannot_open(wb.error())));
  std::vector<ImportSheet> sheets;
  for (const auto& entry : wb->sheets) {
    auto sheet = read_sheet(*za, *wb, entry);
    if (!sheet) return std::unexpected(std::move(sheet.error()));
    if (*sheet) sheets.push_back(std::move(**sheet));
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
