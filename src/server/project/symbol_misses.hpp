#pragma once
// The running tally of units drawn without a proper symbol, across all saved
// screens: project/symbol-misses.json, one record per distinct unit name.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/record/fields.hpp"
#include "core/screen/screen.hpp"
#include "design/symbols/symbol_records.hpp"

namespace halvane::project {

struct SymbolMissRecord {
  std::string name;  // trimmed; the record's identity
  std::string kind;  // as first recorded, never changed
  std::uint64_t count = 0;
  std::string last_screen_id;
  std::string updated_at;  // local "%Y-%m-%d %H:%M:%S" of the latest miss

  friend bool operator==(const SymbolMissRecord&, const SymbolMissRecord&) = default;
};

constexpr auto record_table(std::type_identity<SymbolMissRecord>) {
  namespace r = quarn_core::record;
  using R = SymbolMissRecord;
  return r::table<R>("SymbolMissRecord", r::required("name", &R::name),
                     r::required("kind", &R::kind), r::required("count", &R::count),
                     r::required("last_screen_id", &R::last_screen_id),
                     r::required("updated_at", &R::updated_at));
}

// One unit of a screen whose symbol is only a fallback.
struct MissedSymbol {
  std::string unit_id;
  std::string name;
  std::string kind;
  quarn_design::symbols::SymbolSource fallback_source = quarn_design::symbols::SymbolSource::none;

  friend bool operator==(const MissedSymbol&, const MissedSymbol&) = default;
};

constexpr auto record_table(std::type_identity<MissedSymbol>) {
  namespace r = quarn_core::record;
  using R = MissedSymbol;
  return r::table<R>("MissedSymbol", r::required("unit_id", &R::unit_id),
                     r::required("name", &R::name), r::required("kind", &R::kind),
                     r::required("fallback_source", &R::fallback_source));
}

[[nodiscard]] std::filesystem::path symbol_misses_path(const std::filesystem::path& data_dir);

// The tally, count descending then name. A missing, unreadable or invalid file
// reads as empty, silently.
[[nodiscard]] std::vector<SymbolMissRecord> load_symbol_misses(
    const std::filesystem::path& data_dir);

// Counts the screen's missed units into the tally and returns their number
// (blank names counted but not recorded). With no miss nothing is read or
// written. A file that did not read is kept as a `.bad-` copy before the new
// tally replaces it.
[[nodiscard]] quarn_core::Result<std::size_t> record_symbol_misses(
    const std::filesystem::path& data_dir, const quarn_core::screen::Screen& screen,
    const quarn_core::Clock& clock = quarn_core::system_clock());

// The screen's units, in screen order, whose resolution is missed.
[[nodiscard]] std::vector<MissedSymbol> missed_symbols(
    const quarn_core::screen::Screen& screen, const quarn_design::symbols::SymbolMap& resolutions);

// Value forms for tool results: objects with their keys in byte order.
[[nodiscard]] quarn_core::json::Value symbol_miss_records_value(
    const std::vector<SymbolMissRecord>& records);
[[nodiscard]] quarn_core::json::Value missed_symbols_value(const std::vector<MissedSymbol>& list);

}  // namespace halvane::project
