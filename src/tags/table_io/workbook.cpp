/*
 * Turns the bytes of an .xlsx package into one text grid for each worksheet that holds visible
 * text, or into a fault. The archive is opened in place and its declared unpacked total checked
 * before anything is inflated; relationships, workbook and styles are then loaded as small trees,
 * while shared strings and worksheets are streamed through a pull parser. The shared strings and
 * date styles gathered first are what the cell conversion looks up later, so they must be complete
 * before a sheet is read. Inner helpers return bare messages, and the outer functions add the
 * sheet name and a prefix. The first fault ends the whole read.
 */
#include "tags/table_io/workbook.hpp"

#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "core/json/number_format.hpp"
#include "core/text/decimal.hpp"
#include "core/text/white_space.hpp"
#include "tags/table_io/xml_pull.hpp"

namespace quarn_tags::table_io {

namespace {

// Rows and columns a worksheet can address.
constexpr std::uint32_t kSheetRowsMax = 1048576;
constexpr std::uint32_t kSheetColumnsMax = 16384;

// The fault carries no position. An empty sheet name stands for a failure of the whole file;
// read_sheet builds the one fault that has a position itself.
std::unexpected<WorkbookFault> fault(std::string_view sheet, std::string message) {
  return std::unexpected(WorkbookFault{std::string(sheet), std::move(message), std::nullopt});
}

// The four prefixes follow the stage that failed: the archive, the package's main parts, one
// worksheet's structure, or a single cell.
std::string not_xlsx(std::string_view why) { return fmt::format("不是有效的 .xlsx 文件：{}", why); }
std::string cannot_open(std::string_view why) {
  return fmt::format("无法打开 .xlsx 文件：{}", why);
}
std::string sheet_failed(std::string_view why) { return fmt::format("读取工作表失败：{}", why); }
std::string cell_failed(std::string_view why) { return fmt::format("读取单元格失败：{}", why); }

// Returns a copy, because libzip's text does not outlive zip_error_fini on the same error.
std::string zip_message(zip_error_t* e) { return zip_error_strerror(e); }

// One entry being unpacked: reads stop at its declared size, and one byte
// more than declared, or fewer, is a failure of the entry.
class PartStream {
 public:
  // Takes ownership of the open entry and closes it in the destructor. The Archive it came from
  // must stay open while this is read.
  PartStream(zip_file_t* f, std::uint64_t declared, std::string name)
      : f_(f), declared_(declared), name_(std::move(name)) {}
  // A copy would close the same libzip handle twice.
  PartStream(const PartStream&) = delete;
  PartStream& operator=(const PartStream&) = delete;
  ~PartStream() { zip_fclose(f_); }

  // As XmlPull::Source wants it.
  std::int64_t read(char* into, std::size_t size) {
    // A failure is final: later reads return -1 again and the first reason is kept.
    if (!failure_.empty()) return -1;
    // At the declared size a one-byte probe tells a true end from an entry that goes on. An entry
    // declared as empty comes straight here.
    if (got_ == declared_) {
      char extra = 0;
      const zip_int64_t n = zip_fread(f_, &extra, 1);
      if (n > 0) return failed(fmt::format("部件 {} 解压后超过声明的大小 {} 字节", name_, declared_));
      if (n < 0) return failed(fmt::format("部件 {}：{}", name_, zip_error_strerror(zip_file_get_error(f_))));
      return 0;
    }
    // Asks for no more than is still owed: with 10 bytes declared and 8 delivered, a large buffer
    // still gets a request for 2. The size passed in must not be zero, since a zero-byte read is
    // taken below for an entry that ended early.
    const std::uint64_t want = std::min<std::uint64_t>(size, declared_ - got_);
    const zip_int64_t n = zip_fread(f_, into, want);
    if (n < 0) return failed(fmt::format("部件 {}：{}", name_, zip_error_strerror(zip_file_get_error(f_))));
    if (n == 0) return failed(fmt::format("部件 {} 解压后不足声明的大小 {} 字节", name_, declared_));
    got_ += static_cast<std::uint64_t>(n);
    return n;
  }
  [[nodiscard]] const std::string& failure() const { return failure_; }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  // Stores the reason and returns the -1 that signals a source error, so that pull_failure can
  // fetch the text once the parser has stopped.
  std::int64_t failed(std::string why) {
    failure_ = std::move(why);
    return -1;
  }
  zip_file_t* f_;
  std::uint64_t declared_;
  // Bytes delivered so far; never above declared_, because each request is capped by the
  // difference.
  std::uint64_t got_ = 0;
  std::string name_;
  std::string failure_;
};

// The archive over the caller's bytes; libzip keeps no copy of them.
class Archive {
 public:
  static std::expected<Archive, std::string> open(std::string_view bytes) {
    // libzip takes an empty source for a new, empty archive.
    if (bytes.empty()) return std::unexpected(std::string("文件为空"));
    // The bytes behind the view must stay valid and unchanged until the Archive is destroyed,
    // since entries are inflated straight from them.
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    zip_t* za = nullptr;
    // The consistency check reads every entry's local header against the
    // directory, so a damaged header is found before anything is unpacked.
    if (src != nullptr) za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    // Covers both a source that could not be created and an archive that could not be opened;
    // either way err holds the reason.
    if (za == nullptr) {
      std::string why = zip_message(&err);
      // A successful open hands the source over to the archive, but after a failed one it is still
      // ours to free.
      if (src != nullptr) zip_source_free(src);
      zip_error_fini(&err);
      return std::unexpected(std::move(why));
    }
    zip_error_fini(&err);
    return Archive(za);
  }
  // The moved-from archive is left with null, which the destructor skips, so the handle is
  // released once.
  Archive(Archive&& o) noexcept : za_(std::exchange(o.za_, nullptr)) {}
  Archive& operator=(Archive&&) = delete;
  ~Archive() {
    // Closes without writing anything back, which suits an archive opened read-only.
    if (za_ != nullptr) zip_discard(za_);
  }

  // The declared unpacked sizes added up, saturating.
  [[nodiscard]] std::expected<std::uint64_t, std::string> declared_total() const {
    const zip_int64_t n = zip_get_num_entries(za_, 0);
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      // libzip marks the fields it filled in st.valid, so the size may be used only when its bit
      // is set.
      if (zip_stat_index(za_, static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
          (st.valid & ZIP_STAT_SIZE) == 0) {
        return std::unexpected(zip_strerror(za_));
      }
      const std::uint64_t size = st.size;
      // Without saturation a wrapped sum could slip under the caller's limit. With total at 2^64 -
      // 10 and a size of 20, the room left is 9, so the result becomes the maximum instead of
      // wrapping to 10.
      total = size > std::numeric_limits<std::uint64_t>::max() - total
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + size;
    }
    return total;
  }

  // Whether a part of that name exists; part names ignore ASCII case.
  [[nodiscard]] std::optional<zip_uint64_t> locate(const std::string& name) const {
    // The index found here is what stream, read and declared_size take, so a name is looked up
    // once.
    const zip_int64_t i = zip_name_locate(za_, name.c_str(), ZIP_FL_NOCASE);
    if (i < 0) return std::nullopt;
    return static_cast<zip_uint64_t>(i);
  }

  // The entry's declared unpacked size.
  [[nodiscard]] std::expected<std::uint64_t, std::string> declared_size(
      zip_uint64_t index, const std::string& name) const {
    zip_stat_t st;
    if (zip_stat_index(za_, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
      return std::unexpected(fmt::format("部件 {}：{}", name, zip_strerror(za_)));
    }
    return st.size;
  }

  // The entry unpacked piece by piece, never past its declared size.
  [[nodiscard]] std::expected<std::unique_ptr<PartStream>, std::string> stream(
      zip_uint64_t index, const std::string& name) const {
    // The size is taken before the entry is opened, so a failed lookup leaves no handle to close.
    const auto size = declared_size(index, name);
    if (!size) return std::unexpected(size.error());
    zip_file_t* f = zip_fopen_index(za_, index, 0);
    if (f == nullptr) return std::unexpected(fmt::format("部件 {}：{}", name, zip_strerror(za_)));
    return std::make_unique<PartStream>(f, *size, name);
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
    // Allocates the whole declared size at once, so the caller has to bound that size first, as
    // read_part does.
    std::string out(st.size, '\0');
    std::size_t got = 0;
    std::string failure;
    for (;;) {
      // The buffer is full, at once for an empty entry. If the probe finds neither a byte nor an
      // error, failure stays empty and the loop ends in success.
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
      // The data ended before the buffer was full, and the rest of it would be zero bytes that the
      // entry never held.
      if (n == 0) {
        failure = fmt::format("部件 {} 解压后不足声明的大小 {} 字节", name, st.size);
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    // Every way out of the loop passes here, so the handle is closed on success and on failure.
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
  // "x:sheet" gives "sheet" and "sheet" stays as it is. The view points into the document and
  // lasts no longer than it does.
  std::string_view s = n.name();
  const auto colon = s.find(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

// Matches by local name, so "r:id" is found as "id" whatever prefix the writer chose. The first
// match wins, and a missing attribute looks the same as an empty one.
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
  // Visits direct children only. A null node has no children, so a missing parent element simply
  // yields no calls.
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local_name(c) == name) f(c);
  }
}

pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  }
  // The null node can be passed on to each_child or child again, so callers chain lookups without
  // testing each step.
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
    // An escape takes seven characters. In "a_x000A_" it starts at 1 and 1 + 7 equals the length
    // 8, so it just fits; when fewer remain, no later escape can fit either and the rest is copied
    // as it stands.
    if (u == std::string_view::npos || u + 7 > s.size()) {
      out.append(s.substr(i));
      return;
    }
    out.append(s.substr(i, u - i));
    char32_t c = 0;
    // The closing underscore is tested first; the loop then reads four hex digits and stops at the
    // first character that is not one.
    bool ok = s[u + 6] == '_';
    for (std::size_t k = 2; ok && k < 6; ++k) {
      const int d = hex_digit(s[u + k]);
      ok = d >= 0;
      c = (c << 4) | static_cast<char32_t>(d < 0 ? 0 : d);
    }
    // Surrogate halves have no UTF-8 form, so such an escape is left as literal text. Four digits
    // reach at most FFFF, which is why three bytes are enough below.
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
      // Continues after the whole escape so that decoded output is not scanned again:
      // "_x005F_x000A_" becomes "_x000A_", not an underscore and a line feed.
      i = u + 7;
    } else {
      // Copies just the two characters and scans on right behind them, so an escape that overlaps
      // a false start is still found: "_x_x000A_" gives "_x" and a line feed.
      out.append("_x");
      i = u + 2;
    }
  }
}

// Parse flags: a lone whitespace text (a run of one space) is kept, the
// DOCTYPE is skipped and only the predefined entities are expanded.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_ws_pcdata_single;

std::expected<pugi::xml_document, std::string> parse_part(const std::string& text,
                                                          const std::string& name) {
  pugi::xml_document doc;
  // load_buffer works on its own copy of the text, so the returned tree does not depend on the
  // caller's string.
  const pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), kParseFlags);
  if (!r) {
    return std::unexpected(
        fmt::format("部件 {} 不是格式正确的 XML（{}，位置 {}）", name, r.description(), r.offset));
  }
  return doc;
}

// Part names are absolute; a target is relative to the part that names it.
std::string resolve_target(std::string_view base_dir, std::string_view target) {
  // With base "xl/", "worksheets/a.xml" becomes "xl/worksheets/a.xml", "../b.xml" becomes "b.xml"
  // and "/xl/c.xml" becomes "xl/c.xml". The leading slash goes because archive entry names have
  // none.
  std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                               : std::string(base_dir) + std::string(target);
  // The segments are views into joined, which must not change until out has been built.
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." above the root is dropped, so the result cannot climb out of the package.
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

// Keeps the trailing slash so that a relative target can be appended directly; a part at the top
// level gives an empty directory.
std::string_view dir_of(std::string_view part) {
  const auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : part.substr(0, slash + 1);
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". The empty part name gives "_rels/.rels",
// which holds the relationships of the package itself.
std::string rels_of(std::string_view part) {
  return fmt::format(
      "{}_rels/{}.rels", dir_of(part),
      part.substr(part.rfind('/') == std::string_view::npos ? 0 : part.rfind('/') + 1));
}

// A part read whole for its tree; only the small ones are.
std::expected<std::string, std::string> read_part(const Archive& za, const std::string& name,
                                                  const WorkbookLimits& limits);

// Types are compared by last segment because the transitional and strict variants of the format
// use different URIs that end alike.
struct Relationship {
  std::string type_suffix;  // the last segment of the type URI
  std::string target;       // resolved part name
};

// The relationships of a part by id; external targets are left out.
std::expected<std::map<std::string, Relationship, std::less<>>, std::string> relationships(
    const Archive& za, std::string_view part, bool required, const WorkbookLimits& limits) {
  // The transparent comparator lets callers look up an id by string_view without building a
  // string.
  std::map<std::string, Relationship, std::less<>> out;
  const std::string name = rels_of(part);
  const auto index = za.locate(name);
  if (!index) {
    if (required) return std::unexpected(fmt::format("缺少部件 {}", name));
    return out;
  }
  auto text = read_part(za, name, limits);
  if (!text) return std::unexpected(std::move(text.error()));
  auto doc = parse_part(*text, name);
  if (!doc) return std::unexpected(std::move(doc.error()));
  each_child(doc->document_element(), "Relationship", [&](const pugi::xml_node& r) {
    if (std::string_view(r.attribute("TargetMode").value()) == "External") return;
    std::string_view type = r.attribute("Type").value();
    // Drops everything up to the last slash, or nothing when there is no slash.
    type.remove_prefix(type.rfind('/') == std::string_view::npos ? 0 : type.rfind('/') + 1);
    // emplace keeps the first entry when an id occurs twice.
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
    // Quoted text is skipped whole, so the letters in 0" days" do not count. An unclosed quote
    // makes the code count as no date.
    if (c == '"') {
      const auto close = code.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      // These three characters take the next one as their operand, so the letter in "\d" is passed
      // over.
      ++i;
    } else if (c == '[') {
      const auto close = code.find(']', i + 1);
      if (close == std::string_view::npos) return false;
      const std::string_view inner = code.substr(i + 1, close - i - 1);
      // True for one repeated h, m or s, as in [h] or [mm]. [Red] fails on its first letter and is
      // skipped whole, so its "d" does not make a coloured number a date.
      if (!inner.empty() && std::all_of(inner.begin(), inner.end(), [&](char k) {
            return k == inner[0] &&
                   (k == 'h' || k == 'H' || k == 'm' || k == 'M' || k == 's' || k == 'S');
          })) {
        return true;
      }
      // Resumes after the bracket: in "[$-409]d/m" the locale is passed over and the "d" behind it
      // then decides.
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

// Ids the format predefines as dates and times. They need no entry in the styles part, so
// open_workbook falls back on this when its own map lacks the id.
bool is_builtin_date_format(unsigned long id) {
  return (id >= 14 && id <= 22) || (id >= 45 && id <= 47);
}

std::optional<std::uint64_t> read_unsigned(std::string_view s) {
  // Eighteen digits stay below 10^18, which fits 64 bits, so the loop cannot overflow. Signs,
  // spaces and empty text are refused, and a missing attribute therefore reads as no number.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// The shared strings end to end in one text: a bomb of empty items costs a
// few bytes each, not a string apiece.
class SharedStrings {
 public:
  [[nodiscard]] std::size_t size() const { return ends_.size(); }
  // Item i runs from the end of the item before it to its own end. Items "ab", "" and "c" are
  // stored as "abc" with ends 2, 2, 3, so item 1 is empty and item 2 is "c". The index must be
  // below size(), and the view is invalidated when the text grows.
  [[nodiscard]] std::string_view operator[](std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(from, ends_[i] - from);
  }
  // Append an item's text here, then call end_item() once. Text left without that call would
  // become part of the next item.
  std::string& text() { return text_; }
  void end_item() { ends_.push_back(text_.size()); }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

struct Workbook {
  struct SheetEntry {
    std::string name;
    std::optional<std::string> part;  // absent when no relationship leads to one
  };
  // In workbook order, which is also the order of the sheets returned.
  std::vector<SheetEntry> sheets;
  SharedStrings shared;
  std::vector<bool> date_styles;  // by cell format (xf) index
};

// A part read whole for its tree; only the small ones are.
std::expected<std::string, std::string> read_part(const Archive& za, const std::string& name,
                                                  const WorkbookLimits& limits) {
  const auto index = za.locate(name);
  if (!index) return std::unexpected(fmt::format("缺少部件 {}", name));
  const auto size = za.declared_size(*index, name);
  if (!size) return std::unexpected(size.error());
  // Checked before za.read, which allocates the full declared size in one go.
  if (*size > limits.max_small_part_bytes) {
    return std::unexpected(fmt::format("部件 {} 解压后 {} 字节，超过上限 {} 字节", name, *size,
                                       limits.max_small_part_bytes));
  }
  return za.read(*index, name);
}

std::string pull_failure(const XmlPull& xml, const PartStream& part) {
  // A failed stream also stops the parser, so the stream's reason is the real cause and goes
  // first. Meaningful only after the parser has reported a failure.
  if (!part.failure().empty()) return part.failure();
  return fmt::format("部件 {} 不是格式正确的 XML（{}，位置 {}）", part.name(), xml.error(),
                     xml.error_offset());
}

std::string too_many_elements(const std::string& name, std::uint64_t limit) {
  return fmt::format("部件 {} 的元素超过上限 {} 个", name, limit);
}

// Whether the pull parser sits inside the text of a string item's own <t>
// or of one of its runs (<r><t>), with the item `item_depth` levels deep.
bool in_item_text(const XmlPull& xml, std::size_t item_depth) {
  // For a shared string at depth 2 this accepts <si><t> at 3 and <si><r><t> at 4. A phonetic run
  // <rPh><t> is also at 4 but has another parent, so its reading aid stays out of the text.
  if (xml.open_name(0) != "t") return false;
  if (xml.depth() == item_depth + 1) return true;
  return xml.depth() == item_depth + 2 && xml.open_name(1) == "r";
}

// The cells a worksheet declares in its <dimension>, clipped to the limits;
// none when it declares nothing readable. Only the part's head is read.
std::optional<std::uint64_t> declared_cells(const Archive& za, const std::string& part,
                                            const WorkbookLimits& limits);

// The shared strings part, streamed: each <si> becomes one item.
std::expected<void, std::string> read_shared_strings(const Archive& za, const std::string& name,
                                                     std::uint64_t bound,
                                                     const WorkbookLimits& limits,
                                                     SharedStrings& out) {
  const auto index = za.locate(name);
  if (!index) return std::unexpected(fmt::format("缺少部件 {}", name));
  auto part = za.stream(*index, name);
  if (!part) return std::unexpected(std::move(part.error()));
  PartStream& stream = **part;
  // The parser pulls from the stream by reference, so the stream must outlive it; being declared
  // first, it is destroyed last.
  XmlPull xml([&stream](char* into, std::size_t n) { return stream.read(into, n); },
              limits.max_token_bytes);
  bool in_item = false;
  for (;;) {
    const XmlPull::Event e = xml.next();
    if (e == XmlPull::Event::failed) return std::unexpected(pull_failure(xml, stream));
    if (e == XmlPull::Event::done) break;
    // Tested on each event, so a part made of very many tiny elements stops early instead of being
    // parsed to its end.
    if (xml.elements() > limits.max_part_elements) {
      return std::unexpected(too_many_elements(name, limits.max_part_elements));
    }
    // At a start event the depth includes the new element, so a child of the root is at 2. At an
    // end event it is already the parent's, which is why the closing tag is recognised at depth 1.
    if (e == XmlPull::Event::start && xml.depth() == 2 && xml.name() == "si") {
      // Tested before the item is accepted, so at most bound items are stored.
      if (out.size() >= bound) {
        return std::unexpected(fmt::format(
            "部件 {} 的共享字符串超过上限 {} 条（按工作表声明的大小）", name, bound));
      }
      in_item = true;
    } else if (e == XmlPull::Event::end && xml.depth() == 1 && in_item) {
      in_item = false;
      // An item without text is closed too; otherwise the indexes of all later strings would
      // shift.
      out.end_item();
    } else if (e == XmlPull::Event::text && in_item && in_item_text(xml, 2)) {
      append_stored_text(out.text(), xml.text());
      if (out.text().size() > limits.max_shared_text) {
        return std::unexpected(fmt::format("部件 {} 的共享字符串文本超过上限 {} 字节", name,
                                           limits.max_shared_text));
      }
    }
  }
  return {};
}

std::expected<Workbook, std::string> open_workbook(const Archive& za,
                                                   const WorkbookLimits& limits) {
  // The empty part name asks for the package's own relationships, the entry point from which the
  // workbook part is found.
  auto package = relationships(za, "", true, limits);
  if (!package) return std::unexpected(std::move(package.error()));
  std::string workbook_part;
  for (const auto& [id, rel] : *package) {
    // The map is walked in id order, so with several such relationships the last id wins.
    if (rel.type_suffix == "officeDocument") workbook_part = rel.target;
  }
  if (workbook_part.empty()) return std::unexpected(std::string("包关系中没有工作簿部件"));

  auto text = read_part(za, workbook_part, limits);
  if (!text) return std::unexpected(std::move(text.error()));
  auto doc = parse_part(*text, workbook_part);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const pugi::xml_node root = doc->document_element();
  if (local_name(root) != "workbook") {
    return std::unexpected(fmt::format("部件 {} 不是工作簿", workbook_part));
  }
  auto rels = relationships(za, workbook_part, true, limits);
  if (!rels) return std::unexpected(std::move(rels.error()));

  Workbook wb;
  each_child(child(root, "sheets"), "sheet", [&](const pugi::xml_node& s) {
    Workbook::SheetEntry entry{s.attribute("name").value(), std::nullopt};
    // A sheet whose relationship is missing stays in the list without a part, so read_sheet can
    // report it by name.
    if (const auto it = rels->find(attr_local(s, "id")); it != rels->end()) {
      entry.part = it->second.target;
    }
    wb.sheets.push_back(std::move(entry));
  });

  // The sheet list must be filled before this loop, since the bound on shared strings is added up
  // from it.
  for (const auto& [id, rel] : *rels) {
    if (rel.type_suffix == "sharedStrings") {
      // No more items than the worksheets have cells to show them in.
      std::uint64_t bound = kDeclaredSlack;
      for (const auto& sheet : wb.sheets) {
        const auto cells = sheet.part ? declared_cells(za, *sheet.part, limits) : std::nullopt;
        // A sheet with no readable dimension counts as the full limit, which ends the sum. Two
        // sheets declaring A1:C10 and B2 give 30 + 1 cells plus the slack.
        bound += cells.value_or(limits.max_shared_strings);
        if (bound >= limits.max_shared_strings) break;
      }
      bound = std::min(bound, limits.max_shared_strings);
      auto read = read_shared_strings(za, rel.target, bound, limits, wb.shared);
      if (!read) return std::unexpected(std::move(read.error()));
    } else if (rel.type_suffix == "styles") {
      auto styles_text = read_part(za, rel.target, limits);
      if (!styles_text) return std::unexpected(std::move(styles_text.error()));
      auto styles = parse_part(*styles_text, rel.target);
      if (!styles) return std::unexpected(std::move(styles.error()));
      const pugi::xml_node sroot = styles->document_element();
      std::map<unsigned long, bool> custom;  // format id -> shows a date or time
      each_child(child(sroot, "numFmts"), "numFmt", [&](const pugi::xml_node& f) {
        // If a format id is defined twice, the last definition counts.
        custom[f.attribute("numFmtId").as_ullong()] =
            is_date_format_code(f.attribute("formatCode").value());
      });
      // One entry is pushed for each xf, in file order, because a cell's style attribute is an
      // index into this list.
      each_child(child(sroot, "cellXfs"), "xf", [&](const pugi::xml_node& xf) {
        const unsigned long id = xf.attribute("numFmtId").as_ullong();
        const auto it = custom.find(id);
        // A format defined in the file takes precedence over the built-in meaning of its id.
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
  // Reads at most four letters, which keeps col far from overflow. "BL" is 2 * 26 + 12 = 64, so
  // "BL20001" gives (20001, 64), and the last column allowed, "XFD", is 24 * 676 + 6 * 26 + 4 =
  // 16384. A fifth letter is left to the row number, which refuses it.
  while (i < ref.size() && i < 4) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
    ++i;
  }
  if (i == 0 || col > kSheetColumnsMax) return std::nullopt;
  const auto row = read_unsigned(ref.substr(i));
  // Bounding the row here keeps the narrowing cast below exact.
  if (!row || *row == 0 || *row > kSheetRowsMax) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(*row), col};
}

using Position = std::pair<std::uint32_t, std::uint32_t>;  // row, column

// What one <c> holds, as streamed.
struct CellRead {
  std::string type;   // its t attribute
  std::string style;  // its s attribute
  // Tells a missing <v> from an empty one and makes any later <v> of the cell be ignored.
  bool has_v = false;
  std::string v;  // the first <v>'s text
  bool has_is = false;
  std::string is;  // the first <is>'s string item
};

// The text of one cell, or why it cannot be read.
std::expected<std::string, std::string> cell_value_text(const CellRead& c, const Workbook& wb) {
  const std::string_view type = c.type;
  const std::string_view value = c.v;
  if (type == "inlineStr") {
    // Inline text was decoded while it was streamed, whereas v is held raw and each type below
    // decides whether to decode it.
    if (c.has_is) return c.is;
    std::string out;  // a formula string may still hold its value in <v>
    append_stored_text(out, value);
    return out;
  }
  if (type == "s") {
    if (!c.has_v) return std::string();
    const auto index = read_unsigned(value);
    // Also refuses text that is not a plain number, so the lookup below is always in range.
    if (!index || *index >= wb.shared.size()) {
      return std::unexpected(
          fmt::format("共享字符串索引 '{}' 超出范围（共 {} 条）", value, wb.shared.size()));
    }
    return std::string(wb.shared[*index]);
  }
  // Formula strings, ISO dates and error values keep their stored text, so an error such as #N/A
  // comes through as ordinary cell text.
  if (type == "str" || type == "d" || type == "e") {
    std::string out;
    append_stored_text(out, value);
    return out;
  }
  if (type == "b") {
    if (!c.has_v) return std::string();
    if (value == "1" || value == "true") return std::string("true");
    if (value == "0" || value == "false") return std::string("false");
    return std::unexpected(fmt::format("布尔值 '{}' 无效", value));
  }
  if (type.empty() || type == "n") {
    if (!c.has_v || value.empty()) return std::string();
    const auto x = quarn_core::text::read_decimal(value);
    if (!x) return std::unexpected(fmt::format("数值 '{}' 无效", value));
    const auto style = read_unsigned(c.style);
    // A missing, malformed or out-of-range style index falls through to plain number formatting
    // instead of failing the cell.
    if (style && *style < wb.date_styles.size() && wb.date_styles[*style]) {
      // A date cell yields its serial number, not a calendar date, and bypasses number_cell_text
      // so that a tiny fraction of a day is not dropped.
      return quarn_core::json::format_plain_double(*x);
    }
    return number_cell_text(*x);
  }
  return std::unexpected(fmt::format("未知的单元格类型 '{}'", type));
}

// The cells of a <dimension> reference ("A1:C10" or "B2").
std::optional<std::uint64_t> cells_of_dimension(std::string_view ref) {
  const auto colon = ref.find(':');
  const auto from = parse_ref(ref.substr(0, colon));
  const auto to = colon == std::string_view::npos ? from : parse_ref(ref.substr(colon + 1));
  // Refuses reversed corners, for which the unsigned subtraction below would wrap.
  if (!from || !to || to->first < from->first || to->second < from->second) return std::nullopt;
  // "A1:C10" gives 10 * 3 = 30 and "B2" gives 1. The first factor is widened because a full sheet
  // has 2^20 * 2^14 = 2^34 cells, too many for 32 bits.
  return std::uint64_t{to->first - from->first + 1} * (to->second - from->second + 1);
}

std::optional<std::uint64_t> declared_cells(const Archive& za, const std::string& part,
                                            const WorkbookLimits& limits) {
  const auto index = za.locate(part);
  // Failures here are not reported: the caller just assumes its full limit, and read_sheet opens
  // the same part later and reports what is wrong with it.
  if (!index) return std::nullopt;
  auto stream = za.stream(*index, part);
  if (!stream) return std::nullopt;
  PartStream& ps = **stream;
  XmlPull xml([&ps](char* into, std::size_t n) { return ps.read(into, n); },
              limits.max_token_bytes);
  for (;;) {
    const XmlPull::Event e = xml.next();
    if (e == XmlPull::Event::failed || e == XmlPull::Event::done) return std::nullopt;
    if (e != XmlPull::Event::start || xml.depth() != 2) continue;
    if (xml.name() == "dimension") return cells_of_dimension(xml.attribute("ref"));
    if (xml.name() == "sheetData") return std::nullopt;  // the dimension comes before
  }
}

// One worksheet's kept cells made into a sheet; none when nothing was kept.
std::optional<WorkbookSheet> make_sheet(std::string name, std::map<Position, std::string>& cells) {
  if (cells.empty()) return std::nullopt;
  // The map is ordered by row, then column, so its first and last keys give the row range; the
  // widest column can be anywhere and needs the scan.
  const std::uint32_t top = cells.begin()->first.first;
  const std::uint32_t bottom = cells.rbegin()->first.first;
  std::uint32_t width = 0;
  for (const auto& [pos, text] : cells) width = std::max(width, pos.second);
  WorkbookSheet sheet{std::move(name), top, {}};
  // Rows above the first kept cell are cut off and remembered in top, but columns count from A.
  // Cells B3 and D5 give three rows of width 4, with B3 at [0][1] and D5 at [2][3].
  sheet.rows.assign(bottom - top + 1, std::vector<std::string>(width));
  for (auto& [pos, text] : cells) sheet.rows[pos.first - top][pos.second - 1] = std::move(text);
  return sheet;
}

std::expected<std::optional<WorkbookSheet>, WorkbookFault> read_sheet(
    const Archive& za, const Workbook& wb, const Workbook::SheetEntry& entry,
    const WorkbookLimits& limits) {
  if (!entry.part) {
    return fault(entry.name, sheet_failed("工作簿关系中找不到该工作表的部件"));
  }
  const std::string& part = *entry.part;
  const auto index = za.locate(part);
  if (!index) return fault(entry.name, sheet_failed(fmt::format("缺少部件 {}", part)));
  auto opened = za.stream(*index, part);
  if (!opened) return fault(entry.name, sheet_failed(opened.error()));
  PartStream& stream = **opened;
  XmlPull xml([&stream](char* into, std::size_t n) { return stream.read(into, n); },
              limits.max_token_bytes);

  // Depths: worksheet 1, sheetData 2, row 3, c 4, v and is 5.
  std::map<Position, std::string> cells;
  // The configured limit holds until a readable <dimension> lowers it.
  std::uint64_t cell_bound = limits.max_sheet_cells;
  std::uint64_t cell_count = 0;
  bool in_data = false;    // inside the first <sheetData>
  bool data_done = false;  // the first <sheetData> has ended
  bool in_row = false;
  bool in_cell = false;
  bool in_v = false;
  bool in_is = false;
  // Starts at zero so that a first row without a number becomes row 1.
  std::uint32_t row_no = 0;
  std::uint32_t col_no = 0;
  Position pos{};
  CellRead cell;
  for (;;) {
    const XmlPull::Event e = xml.next();
    if (e == XmlPull::Event::failed) return fault(entry.name, sheet_failed(pull_failure(xml, stream)));
    if (e == XmlPull::Event::done) break;
    if (xml.elements() > limits.max_part_elements) {
      return fault(entry.name, sheet_failed(too_many_elements(part, limits.max_part_elements)));
    }
    const std::size_t depth = xml.depth();
    if (e == XmlPull::Event::start) {
      const std::string_view name = xml.name();
      if (depth == 1) {
        if (name != "worksheet") {
          return fault(entry.name, sheet_failed(fmt::format("部件 {} 不是工作表", part)));
        }
      } else if (depth == 2) {
        if (name == "dimension") {
          if (const auto declared = cells_of_dimension(xml.attribute("ref"))) {
            // The minimum means a declaration can tighten the limit but never raise it. A sheet
            // declaring A1:C10 may hold 30 cells plus the slack.
            cell_bound = std::min(cell_bound, *declared + kDeclaredSlack);
          }
        } else if (name == "sheetData" && !data_done) {
          in_data = true;
        }
      } else if (depth == 3 && in_data && name == "row") {
        in_row = true;
        if (xml.has_attribute("r")) {
          const std::string_view r = xml.attribute("r");
          const auto n = read_unsigned(r);
          if (!n || *n == 0 || *n > kSheetRowsMax) {
            return fault(entry.name, cell_failed(fmt::format("行号 '{}' 无效", r)));
          }
          row_no = static_cast<std::uint32_t>(*n);
        } else {
          ++row_no;  // rows without a number follow the one before
        }
        // Each row starts over, so a first cell without a reference lands in column 1.
        col_no = 0;
      } else if (depth == 4 && in_row && name == "c") {
        // Counts every <c>, including blank ones that are dropped later, since each costs parsing
        // work.
        if (++cell_count > cell_bound) {
          return fault(entry.name,
                       sheet_failed(fmt::format("部件 {} 的单元格超过上限 {} 个（按其声明的大小）",
                                                part, cell_bound)));
        }
        in_cell = true;
        pos = Position{row_no, col_no + 1};
        if (xml.has_attribute("r")) {
          const std::string_view r = xml.attribute("r");
          const auto ref = parse_ref(r);
          if (!ref) return fault(entry.name, cell_failed(fmt::format("单元格引用 '{}' 无效", r)));
          // The cell's own reference overrides the running position but does not change row_no. In
          // row 5, a cell marked C2 is stored at row 2, and an unmarked cell after it goes to row
          // 5, column 4.
          pos = *ref;
        }
        // parse_ref has checked explicit references already; this catches positions that were
        // counted past the edge of the sheet.
        if (pos.first > kSheetRowsMax || pos.second > kSheetColumnsMax) {
          return fault(entry.name, cell_failed("单元格位置超出工作表范围"));
        }
        col_no = pos.second;
        // Clears the values and flags of the cell before, so that nothing carries over into this
        // one.
        cell = CellRead{};
        cell.type = xml.attribute("t");
        cell.style = xml.attribute("s");
      } else if (depth == 5 && in_cell) {
        if (name == "v" && !cell.has_v) {
          cell.has_v = true;
          in_v = true;
        } else if (name == "is" && !cell.has_is) {
          cell.has_is = true;
          in_is = true;
        }
      }
      continue;
    }
    if (e == XmlPull::Event::text) {
      if (in_v && depth == 5) {
        // Appends, because the text of one element may come in several events.
        cell.v.append(xml.text());
      } else if (in_is && in_item_text(xml, 5)) {
        append_stored_text(cell.is, xml.text());
      }
      // The parser is given the same limit, but the pieces add up here, so their sum needs its own
      // check.
      if (cell.v.size() + cell.is.size() > limits.max_token_bytes) {
        return fault(entry.name, cell_failed("单元格文本过长"));
      }
      continue;
    }
    // An end tag; depth is that of its parent now.
    if (depth == 4) {
      // A child of the cell has closed, so text that follows no longer belongs to its value.
      in_v = false;
      in_is = false;
    } else if (depth == 3 && in_cell) {
      in_cell = false;
      auto value = cell_value_text(cell, wb);
      if (!value) return fault(entry.name, cell_failed(value.error()));
      // Blank cells are dropped before the range check, so an empty formatted cell far outside the
      // limits causes no fault.
      if (quarn_core::text::trim(*value).empty()) continue;
      if (pos.first > limits.last_row || pos.second > limits.last_column) {
        // Reports the position in place of a message, which sets this case apart from the other
        // faults.
        return std::unexpected(WorkbookFault{entry.name, {}, pos});
      }
      // When a position occurs twice, the later cell that has text wins; a later blank one was
      // skipped above and erases nothing.
      cells.insert_or_assign(pos, std::move(*value));
    } else if (depth == 2) {
      in_row = false;
    } else if (depth == 1 && in_data) {
      in_data = false;
      // From here on a second <sheetData> is ignored, as its start is accepted only while this is
      // false.
      data_done = true;
    }
  }
  return make_sheet(entry.name, cells);
}

}  // namespace

std::string number_cell_text(double x) {
  constexpr double kIntegerBound = 9e15;
  constexpr double kIntegerTolerance = 1e-9;
  const double whole = std::trunc(x);
  // The bound lies below 2^53, so whole values are exact and fit the cast. 5.0000000001 is within
  // the tolerance of 5 and prints as an integer; 2.5 is not and goes on below. NaN and infinity
  // fail the comparisons and also go on below.
  if (std::fabs(x) < kIntegerBound && std::fabs(x - whole) < kIntegerTolerance) {
    std::string out;
    quarn_core::json::append_integer(out, static_cast<std::int64_t>(whole));
    return out;
  }
  return quarn_core::json::format_plain_double(x);
}

std::expected<std::vector<WorkbookSheet>, WorkbookFault> read_workbook(
    std::string_view bytes, const WorkbookLimits& limits) {
  auto za = Archive::open(bytes);
  if (!za) return fault({}, not_xlsx(za.error()));
  const auto total = za->declared_total();
  if (!total) return fault({}, not_xlsx(total.error()));
  // Relies on directory sizes alone, so an oversized file is refused before any entry is unpacked;
  // the later reads hold each entry to its declared size.
  if (*total > limits.max_unpacked_bytes) {
    return fault({}, fmt::format("文件解压后过大（约 {} MB，上限 {} MB）", *total / 1048576,
                                 limits.max_unpacked_bytes / 1048576));
  }
  auto wb = open_workbook(*za, limits);
  if (!wb) return fault({}, cannot_open(wb.error()));
  std::vector<WorkbookSheet> sheets;
  for (const auto& entry : wb->sheets) {
    auto sheet = read_sheet(*za, *wb, entry, limits);
    // Sheets already read are discarded; the caller gets either all of them or the fault.
    if (!sheet) return std::unexpected(std::move(sheet.error()));
    // A sheet with nothing kept is left out, so an index in the result need not match the sheet's
    // place in the workbook.
    if (*sheet) sheets.push_back(std::move(**sheet));
  }
  return sheets;
}

}  // namespace quarn_tags::table_io
