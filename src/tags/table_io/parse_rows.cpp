/*
 * Builds the new tag table in two stages. The first reads each data row through the header's
 * column map, fills gaps from the current tag in update mode, and checks the row alone; the second
 * runs when that stage found nothing wrong, merging the accepted rows with the current table and
 * checking the result as a whole. Problems gather in one list, and a non-empty list is returned in
 * place of a table. The name maps hold views and pointers into the accepted rows and the caller's
 * view, so neither may move or change until the tags have been copied into the outcome.
 */
#include "tags/table_io/parse_rows.hpp"

#include <charconv>
#include <limits>
#include <map>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/text/ascii_case.hpp"
#include "core/text/decimal.hpp"
#include "core/text/white_space.hpp"
#include "tags/expr/calc_tags.hpp"
#include "tags/refs/references.hpp"
#include "tags/validate/tag_rules.hpp"

namespace quarn_tags::table_io {

using quarn_core::screen::PointAccess;
using quarn_core::tag_table::DataType;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;

namespace {

using quarn_core::text::trim;

// One accepted spelling and what it stands for. The lookups fold the input to lower case and
// compare exactly, so A-Z letters in `word` must be written in lower case or the entry can't
// match.
template <class T>
struct WordEntry {
  std::string_view word;
  T value;
};

// Header texts besides each column's header word and field key.
constexpr WordEntry<Field> kHeaderSynonyms[] = {
    {"点名", Field::name},
    {"tag", Field::name},
    {"vname", Field::name},
    {"说明", Field::desc},
    {"description", Field::desc},
    {"vdesc", Field::desc},
    {"组", Field::group},
    {"种类", Field::kind},
    {"类型", Field::data_type},
    {"datatype", Field::data_type},
    {"vdatatype", Field::data_type},
    {"读写", Field::access},
    {"量程下限", Field::lo},
    {"min", Field::lo},
    {"量程上限", Field::hi},
    {"max", Field::hi},
    {"setpoint", Field::sp},
    {"zoom", Field::scale},
    {"通道", Field::device},
    {"vaddress", Field::address},
    {"采集周期", Field::poll_interval_ms},
    {"interval", Field::poll_interval_ms},
    {"表达式", Field::expression},
    {"formula", Field::expression},
};

constexpr WordEntry<TagKind> kKindWords[] = {
    {"io", TagKind::io},         {"外部", TagKind::io},
    {"采集", TagKind::io},       {"internal", TagKind::internal},
    {"内部", TagKind::internal}, {"calc", TagKind::calc},
    {"计算", TagKind::calc},     {"计算点", TagKind::calc},
    {"表达式", TagKind::calc},
};

// Sized and unsigned spellings collapse into one type: "int16" and "uint32" both give `int_`, so
// the width written in the file is not kept.
constexpr WordEntry<DataType> kDataTypeWords[] = {
    {"float", DataType::float_},  {"real", DataType::float_},   {"double", DataType::float_},
    {"浮点", DataType::float_},   {"int", DataType::int_},      {"int16", DataType::int_},
    {"int32", DataType::int_},    {"uint16", DataType::int_},   {"uint32", DataType::int_},
    {"整数", DataType::int_},     {"bool", DataType::bool_},    {"boolean", DataType::bool_},
    {"布尔", DataType::bool_},    {"string", DataType::string}, {"text", DataType::string},
    {"字符串", DataType::string},
};

constexpr WordEntry<PointAccess> kAccessWords[] = {
    {"ro", PointAccess::read_only},          {"read_only", PointAccess::read_only},
    {"只读", PointAccess::read_only},        {"rw", PointAccess::read_write},
    {"read_write", PointAccess::read_write}, {"读写", PointAccess::read_write},
};

// The largest value that fits the `std::uint8_t` that `build_tag` casts to; with a higher bound,
// 256 would wrap to 0.
constexpr std::uint64_t kMaxDecimalsCell = 255;

// Expects text already trimmed and folded by `match_header`. The headers and keys of all columns
// are tried before the synonyms, so a synonym can't take a text away from a column that owns it.
std::optional<Field> header_field(std::string_view text) {
  for (const Column& c : kColumns) {
    if (text == c.header || text == c.key) return c.field;
  }
  for (const auto& s : kHeaderSynonyms) {
    if (text == s.word) return s.value;
  }
  return std::nullopt;
}

// Problems name a field by its column header, whichever synonym the file used.
std::string_view label_of(Field f) { return column_of(f).header; }

// Copies the sheet name and field, so the problem stays valid after the sheets it came from are
// gone.
ImportRowError problem(const RowContext& row, std::string_view field, std::string message) {
  return {std::string(row.sheet), row.row, std::string(field), std::move(message)};
}

// A word cell: the default when empty, else looked up after A-Z folding; an
// unknown word is reported folded and gives the default.
template <class T, std::size_t N>
T parse_word(const RowContext& row, Field field, const WordEntry<T> (&words)[N], T fallback,
             std::string_view message, std::vector<ImportRowError>& problems) {
  const std::string_view cell = cell_text(row, field);
  if (cell.empty()) return fallback;
  const std::string folded = quarn_core::text::to_ascii_lower(cell);
  for (const auto& w : words) {
    if (folded == w.word) return w.value;
  }
  // `message` is a parameter, not a compile-time constant, hence `fmt::runtime`; its text must
  // have a placeholder that fits the one argument.
  problems.push_back(problem(row, label_of(field), fmt::format(fmt::runtime(message), folded)));
  // Going on with the default lets the rest of the row be read and its other problems listed; the
  // entry just added still gets the row refused.
  return fallback;
}

// An optional "+" and ASCII digits whose value is at most `max`.
std::optional<std::uint64_t> read_unsigned(std::string_view s, std::uint64_t max) {
  // `std::from_chars` takes no leading plus, so one is dropped here: "+5" reads as 5, while "++5"
  // fails the digit check and a lone "+" ends up empty and refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Two bounds apply: a number beyond 64 bits sets `ec`, and one that parses but exceeds the
  // caller's limit fails `v > max`, as 256 does for decimals.
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

// An integer cell: absent when empty; a bad one is reported and absent.
std::optional<std::uint64_t> parse_unsigned(const RowContext& row, Field field, std::uint64_t max,
                                            std::string_view message,
                                            std::vector<ImportRowError>& problems) {
  const std::string_view cell = cell_text(row, field);
  if (cell.empty()) return std::nullopt;
  // Tests whether a value is present, not whether it is non-zero, so a cell of "0" is returned as
  // 0.
  if (auto v = read_unsigned(cell, max)) return v;
  problems.push_back(problem(row, label_of(field), fmt::format(fmt::runtime(message), cell)));
  return std::nullopt;
}

// The fields of one data row, in the order their problems are listed.
TagDef build_tag(const RowContext& row, std::vector<ImportRowError>& problems) {
  TagDef t;
  t.name = cell_text(row, Field::name);
  t.kind = parse_word(row, Field::kind, kKindWords, TagKind::io,
                      "不支持的类别 '{}'（可选 io/internal/calc）", problems);
  t.data_type = parse_word(row, Field::data_type, kDataTypeWords, DataType::float_,
                           "不支持的数据类型 '{}'（可选 float/int/bool/string）", problems);
  t.access = parse_word(row, Field::access, kAccessWords, PointAccess::read_only,
                        "不支持的读写模式 '{}'（可选 read_only/read_write）", problems);
  // Limits and set point stay optional, so an empty cell remains distinct from 0. Scale and offset
  // can't be absent and fall back to 1.0 and 0.0.
  t.lo = parse_number(row, Field::lo, label_of(Field::lo), problems);
  t.hi = parse_number(row, Field::hi, label_of(Field::hi), problems);
  t.sp = parse_number(row, Field::sp, label_of(Field::sp), problems);
  t.scale = parse_number(row, Field::scale, label_of(Field::scale), problems).value_or(1.0);
  t.offset = parse_number(row, Field::offset, label_of(Field::offset), problems).value_or(0.0);
  if (const auto d =
          parse_unsigned(row, Field::decimals, kMaxDecimalsCell, "'{}' 不是有效整数", problems)) {
    t.decimals = static_cast<std::uint8_t>(*d);
  }
  t.poll_interval_ms =
      parse_unsigned(row, Field::poll_interval_ms, std::numeric_limits<std::uint64_t>::max(),
                     "'{}' 不是有效毫秒整数", problems)
          .value_or(quarn_core::tag_table::kDefaultPollIntervalMs);
  // An empty cell leaves the group that a fresh `TagDef` starts with, rather than overwriting it
  // with empty text.
  if (const std::string_view g = cell_text(row, Field::group); !g.empty()) t.group = g;
  t.desc = cell_text(row, Field::desc);
  t.unit = cell_text(row, Field::unit);
  t.device = cell_text(row, Field::device);
  t.address = cell_text(row, Field::address);
  t.expression = cell_text(row, Field::expression);
  return t;
}

// Update mode: what the sheet has no column for, and what no file can set,
// stays as the current tag has it.
void keep_unset_fields(TagDef& t, const TagDef& cur, const ColumnMap& columns) {
  // The header decides, not the cell: without a unit column the current unit is kept, but with
  // that column present and the cell empty, the unit is cleared.
  const auto unset = [&](Field f) { return !columns.has(f); };
  if (unset(Field::desc)) t.desc = cur.desc;
  if (unset(Field::group)) t.group = cur.group;
  if (unset(Field::kind)) t.kind = cur.kind;
  if (unset(Field::data_type)) t.data_type = cur.data_type;
  if (unset(Field::access)) t.access = cur.access;
  if (unset(Field::unit)) t.unit = cur.unit;
  if (unset(Field::lo)) t.lo = cur.lo;
  if (unset(Field::hi)) t.hi = cur.hi;
  if (unset(Field::sp)) t.sp = cur.sp;
  if (unset(Field::scale)) t.scale = cur.scale;
  if (unset(Field::offset)) t.offset = cur.offset;
  if (unset(Field::decimals)) t.decimals = cur.decimals;
  if (unset(Field::device)) t.device = cur.device;
  if (unset(Field::address)) t.address = cur.address;
  if (unset(Field::poll_interval_ms)) t.poll_interval_ms = cur.poll_interval_ms;
  if (unset(Field::expression)) t.expression = cur.expression;
  // These three have no column, so they are carried over whatever the header holds; without this
  // an update would reset them to the defaults of a new tag.
  t.channel_id = cur.channel_id;
  t.collect_mode = cur.collect_mode;
  t.initial_value = cur.initial_value;
}

// A row with no cells at all counts as blank too.
bool is_blank_row(std::span<const std::string> cells) {
  for (const std::string& c : cells) {
    if (!trim(c).empty()) return false;
  }
  return true;
}

// Owns the tag that the `seen` and `merged` maps point into, so the vector of these must not
// reallocate once filling has begun.
struct Accepted {
  std::size_t sheet;  // index into the call's sheets
  std::uint64_t row;
  TagDef tag;
};

// Where a name was first accepted, for the message about a later duplicate.
struct FirstSeen {
  std::size_t sheet;
  std::uint64_t row;
};

// Tags by name; views into tags that outlive the map.
using TagIndex = std::map<std::string_view, const TagDef*, std::less<>>;

}  // namespace

ColumnMap match_header(std::span<const std::string> header) {
  ColumnMap map;
  for (std::size_t pos = 0; pos < header.size(); ++pos) {
    const std::string_view text = trim(header[pos]);
    if (text.empty()) continue;
    const auto field = header_field(quarn_core::text::to_ascii_lower(text));
    if (!field) continue;
    auto& slot = map.position[column_index(*field)];
    // A later column for the same field is dropped without a problem: with "name" at position 0
    // and "tag" at position 3, names come from position 0.
    if (!slot) slot = pos;
  }
  return map;
}

// The result is a view into the row's own cell and is valid only as long as the sheet's rows are.
std::string_view cell_text(const RowContext& row, Field field) {
  const auto& pos = row.columns.position[column_index(field)];
  if (!pos || *pos >= row.cells.size()) return {};
  return trim(row.cells[*pos]);
}

std::optional<double> parse_number(const RowContext& row, Field field, std::string_view label,
                                   std::vector<ImportRowError>& problems) {
  const std::string_view cell = cell_text(row, field);
  if (cell.empty()) return std::nullopt;
  if (const auto v = quarn_core::text::read_decimal(cell)) return *v;
  problems.push_back(problem(row, label, fmt::format("'{}' 不是有效数字", cell)));
  return std::nullopt;
}

std::expected<ImportOutcome, std::vector<ImportRowError>> parse_rows(
    std::vector<ImportSheet> sheets, TagImportMode mode,
    const quarn_core::project::ProjectView& view) {
  const std::span<const TagDef> current = view.tags;
  const std::span<const TagDef> system_tags = view.system_tags;
  // Of two current tags with one name the later is indexed.
  TagIndex index;
  for (const TagDef& t : current) index.insert_or_assign(std::string_view(t.name), &t);

  std::vector<ImportRowError> problems;
  std::size_t row_count = 0;
  // Header rows are counted as well, so this is an upper bound on the rows that can be accepted,
  // which is what the reservation below relies on.
  for (const ImportSheet& s : sheets) row_count += s.rows.size();
  std::vector<Accepted> accepted;
  accepted.reserve(row_count);  // never moves, so the seen names may view its tags
  std::unordered_map<std::string_view, FirstSeen> seen;
  seen.reserve(row_count);

  // Kept apart from `problems` so that a row can be judged by its own faults, not by those of
  // earlier rows.
  std::vector<ImportRowError> row_problems;
  for (std::size_t si = 0; si < sheets.size(); ++si) {
    const ImportSheet& sheet = sheets[si];
    if (sheet.rows.empty()) continue;
    const ColumnMap columns = match_header(sheet.rows.front());
    if (!columns.has(Field::name)) {
      problems.push_back({sheet.name, sheet.header_row, std::string(label_of(Field::name)),
                          "表头缺少必填列「变量名」(或 name)"});
      // Skips just this sheet; the others are still read so that one refusal lists their problems
      // too.
      continue;
    }
    for (std::size_t ri = 1; ri < sheet.rows.size(); ++ri) {
      const std::vector<std::string>& cells = sheet.rows[ri];
      if (is_blank_row(cells)) continue;
      // Blank rows are skipped but still advance `ri`, so numbers match the spreadsheet: with the
      // header in row 3, `ri` 2 is row 5.
      const RowContext row{columns, cells, sheet.name, sheet.header_row + ri};
      row_problems.clear();
      TagDef tag = build_tag(row, row_problems);
      // Must come before validation, which has to see the completed tag. A sheet with just name
      // and description columns would otherwise be checked as a float io tag, whatever the current
      // tag is.
      if (mode == TagImportMode::update) {
        if (const auto it = index.find(std::string_view(tag.name)); it != index.end()) {
          keep_unset_fields(tag, *it->second, columns);
        }
      }
      for (std::string& m : quarn_tags::validate::validate_tag_def(tag)) {
        row_problems.push_back(problem(row, "校验", std::move(m)));
      }
      if (!row_problems.empty()) {
        problems.insert(problems.end(), std::make_move_iterator(row_problems.begin()),
                        std::make_move_iterator(row_problems.end()));
        // A refused row is not entered in `seen`, so a later row of the same name is not reported
        // as its duplicate.
        continue;
      }
      // `seen` spans all sheets, so a name repeated on another sheet is caught too. Duplicates are
      // not recorded themselves, so a third copy also points to the first row.
      const auto first = seen.find(std::string_view(tag.name));
      if (first != seen.end()) {
        problems.push_back(
            problem(row, label_of(Field::name),
                    fmt::format("变量名 '{}' 与 {} 第 {} 行重复", tag.name,
                                sheets[first->second.sheet].name, first->second.row)));
        continue;
      }
      // The key must view the name inside `accepted`: the local `tag` has been moved from and dies
      // with this iteration.
      Accepted& a = accepted.emplace_back(Accepted{si, row.row, std::move(tag)});
      seen.emplace(std::string_view(a.tag.name), FirstSeen{si, row.row});
    }
  }
  // Also keeps a file with a header but no data rows from emptying the table in replace mode.
  if (accepted.empty() && problems.empty()) {
    problems.push_back({"-", 1, "-", "文件中没有读取到任何点位数据行"});
  }
  if (!problems.empty()) return std::unexpected(std::move(problems));

  ImportOutcome out;
  out.mode = mode;
  TagIndex merged;
  if (mode == TagImportMode::update) merged = index;
  for (const Accepted& a : accepted) {
    const std::string_view name = a.tag.name;
    // Counted against the current table in both modes. With current tags A and B and a file of B
    // and C, a replacement gives 1 added, 1 updated, 1 removed and a total of 2; an update gives 1
    // added, 1 updated, 0 removed and a total of 3.
    ++(index.contains(name) ? out.updated : out.added);
    merged.insert_or_assign(name, &a.tag);
  }

  if (mode == TagImportMode::replace) {
    std::vector<std::string_view> deleted;
    for (const auto& [name, tag] : index) {
      if (!merged.contains(name)) deleted.push_back(name);
    }
    out.removed = deleted.size();
    if (!deleted.empty()) {
      const auto refs =
          quarn_tags::refs::collect_all_references(view);
      for (const std::string_view name : deleted) {
        const auto it = refs.find(name);
        if (it == refs.end()) continue;
        const quarn_tags::refs::TagReference* first_use = nullptr;
        std::size_t uses = 0;
        for (const auto& r : it->second) {
          // Uses in calculated tags don't block a deletion here; the formulas of the resulting
          // table are checked further down.
          if (r.kind == quarn_tags::refs::TagReferenceKind::calc_tag) continue;
          if (first_use == nullptr) first_use = &r;
          ++uses;
        }
        if (first_use == nullptr) continue;
        // Row 0 marks a problem of the whole table rather than of a row in the file.
        problems.push_back({"整表替换", 0, std::string(name),
                            fmt::format("替换会删除变量 '{}'，但它正被 {} 处引用（如 {}·{}）", name,
                                        uses, first_use->target_name, first_use->location)});
      }
    }
  }

  out.tags.reserve(merged.size() + system_tags.size());
  // Copies, because the pointers may lead into the caller's read-only view; the map's order puts
  // the tags in name order.
  for (const auto& [name, tag] : merged) out.tags.push_back(*tag);
  const std::size_t table_size = out.tags.size();
  // Formulas may name the system tags; a table tag of the same name stands for it.
  for (const TagDef& s : system_tags) {
    if (!merged.contains(std::string_view(s.name))) out.tags.push_back(s);
  }
  // Runs even when deletions were refused above, so both kinds of problem are returned together.
  for (std::string& m : quarn_tags::expr::validate_calc_tags(out.tags)) {
    problems.push_back({"公式校验", 0, "公式", std::move(m)});
  }
  // Takes off the system tags appended for the formula check; this must happen before `total` is
  // set, or they would be counted and returned as table tags.
  out.tags.erase(out.tags.begin() + static_cast<std::ptrdiff_t>(table_size), out.tags.end());
  if (!problems.empty()) return std::unexpected(std::move(problems));
  out.total = out.tags.size();
  return out;
}

}  // namespace quarn_tags::table_io
