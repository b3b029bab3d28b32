/*
 * Picks a picture for each unit of a screen from an index of symbols, and reads that index from
 * its JSON document. resolve_unit_symbol tries its sources from most to least specific and stops
 * at the first hit; resolve_screen_symbols runs it over the units and collects the results by id.
 * The overloads without an index use the built-in one, which symbol_index parses once and keeps,
 * while the others depend on their arguments alone.
 */
#include "design/symbols/symbols.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/record/read.hpp"

namespace quarn_design::symbols {

namespace {

// The document as read: `source` and any other top-level key are skipped.
struct IndexDocument {
  std::vector<SymbolEntry> items;
};

constexpr auto record_table(std::type_identity<IndexDocument>) {
  namespace r = quarn_core::record;
  return r::table<IndexDocument>("SymbolIndex", r::required("items", &IndexDocument::items));
}

constexpr std::string_view kIndexInvalid = "web/public/assets/symbols/index.json 格式无效";
constexpr std::string_view kExplicitPrefix = "symbol:";

// Kinds that have a picture of their own under /assets/equipment/.
constexpr std::array<std::string_view, 10> kEquipmentKinds{
    "cnc", "pump", "tank", "press", "robot", "valve", "filter", "tester", "station", "conveyor"};

// Tests ASCII ranges directly, so the answer does not depend on the locale. Bytes from 0x80 up, as
// in UTF-8 Chinese text, are outside them and get escaped.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

SymbolResolution from_entry(const SymbolEntry& entry, SymbolSource source) {
  return {.url = symbol_url(entry.id),
          .source = source,
          .symbol_name = entry.name,
          .missed = is_missed(source)};
}

// For the image "symbol:pump" the wanted id is "pump", compared byte for byte. An id the index
// lacks gives null like a missing image does, so resolution goes on to the keywords instead of
// failing. The pointer refers into `index`.
const SymbolEntry* explicit_entry(const quarn_core::screen::Unit& unit,
                                  std::span<const SymbolEntry> index) {
  if (!unit.image || !unit.image->starts_with(kExplicitPrefix)) return nullptr;
  const std::string_view wanted = std::string_view(*unit.image).substr(kExplicitPrefix.size());
  for (const auto& entry : index) {
    if (entry.id == wanted) return &entry;
  }
  return nullptr;
}

// Index order decides between competing entries, not the length of the keyword or its place in the
// name. The search is case-sensitive, and empty words are skipped because find would report them
// in every name.
const SymbolEntry* keyword_entry(std::string_view name, std::span<const SymbolEntry> index) {
  for (const auto& entry : index) {
    for (const auto& word : entry.match) {
      if (!word.empty() && name.find(word) != std::string_view::npos) return &entry;
    }
  }
  return nullptr;
}

const SymbolEntry* kind_entry(std::string_view kind, std::span<const SymbolEntry> index) {
  for (const auto& entry : index) {
    if (entry.kind && *entry.kind == kind) return &entry;
  }
  return nullptr;
}

}  // namespace

quarn_core::Result<std::vector<SymbolEntry>> parse_symbol_index(std::string_view document) {
  auto read = quarn_core::record::from_text<IndexDocument>(document);
  if (!read) return std::unexpected(read.error().to_error().context(std::string(kIndexInvalid)));
  return std::move(read->items);
}

std::span<const SymbolEntry> symbol_index() {
  // A function-local static is initialised once even when several threads make the first call. The
  // vector is never changed afterwards, so the returned spans stay valid.
  static const std::vector<SymbolEntry> entries = [] {
    auto parsed = parse_symbol_index(builtin_index_document());
    if (!parsed) {
      std::fputs(("Error: " + parsed.error().report()).c_str(), stderr);
      std::abort();
    }
    return std::move(*parsed);
  }();
  return entries;
}

std::string symbol_url(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/assets/symbols/";
  // Room for the worst case, where every byte becomes three characters.
  out.reserve(out.size() + id.size() * 3);
  for (const char ch : id) {
    // Without the cast a byte above 0x7F could be negative where char is signed, and the shift
    // below would index outside kHex. The byte 0xE6 gives 'E' (14) and '6', so "水" becomes
    // "%E6%B0%B4".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

SymbolResolution resolve_unit_symbol(const quarn_core::screen::Unit& unit,
                                     std::span<const SymbolEntry> index) {
  if (const auto* e = explicit_entry(unit, index)) return from_entry(*e, SymbolSource::explicit_);
  if (const auto* e = keyword_entry(unit.name, index)) return from_entry(*e, SymbolSource::keyword);
  if (const auto* e = kind_entry(unit.kind, index))
    return from_entry(*e, SymbolSource::kind_fallback);
  // Reached only when the index has nothing for the unit. The kind goes into the path unescaped,
  // which works because it equals one of the plain lower-case words in the list.
  if (std::ranges::find(kEquipmentKinds, unit.kind) != kEquipmentKinds.end()) {
    return {.url = "/assets/equipment/" + unit.kind + ".png",
            .source = SymbolSource::equipment_fallback,
            .symbol_name = std::nullopt,
            .missed = true};
  }
  // The defaults of SymbolResolution already describe the failure: no url, source none, missed
  // true.
  return {};
}

SymbolResolution resolve_unit_symbol(const quarn_core::screen::Unit& unit) {
  return resolve_unit_symbol(unit, symbol_index());
}

SymbolMap resolve_screen_symbols(const quarn_core::screen::Screen& screen,
                                 std::span<const SymbolEntry> index) {
  std::vector<std::pair<std::string, SymbolResolution>> pairs;
  pairs.reserve(screen.units.size());
  for (const auto& unit : screen.units) pairs.emplace_back(unit.id, resolve_unit_symbol(unit, index));
  // The sort must be stable: units sharing an id then stay in screen order, and insert_or_assign
  // lets the last one win. With two units "P1", the second one's symbol is kept; an unstable sort
  // could leave the first.
  std::ranges::stable_sort(pairs, {}, &std::pair<std::string, SymbolResolution>::first);
  SymbolMap map;
  for (auto& [id, resolution] : pairs) map.insert_or_assign(std::move(id), std::move(resolution));
  return map;
}

SymbolMap resolve_screen_symbols(const quarn_core::screen::Screen& screen) {
  return resolve_screen_symbols(screen, symbol_index());
}

}  // namespace quarn_design::symbols
