#pragma once
// The built-in symbol library as data: its index entries, and the symbol
// chosen for one unit together with how it was chosen.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"
#include "core/record/words.hpp"

namespace quarn_design::symbols {

// Named by the unit's image, found by a keyword in its name, the default
// picture of its kind, the equipment picture of its kind, or nothing.
enum class SymbolSource : std::uint8_t {
  explicit_,
  keyword,
  kind_fallback,
  equipment_fallback,
  none
};

constexpr auto word_table(std::type_identity<SymbolSource>) {
  return quarn_core::record::words<SymbolSource>("explicit", "keyword", "kind_fallback",
                                                 "equipment_fallback", "none");
}

// Only a symbol the unit named or a keyword found counts as a hit.
constexpr bool is_missed(SymbolSource source) {
  return source != SymbolSource::explicit_ && source != SymbolSource::keyword;
}

struct SymbolEntry {
  std::string id;                   // the picture's file name
  std::string name;                 // display name
  std::optional<std::string> kind;  // the unit kind it is the default picture of
  std::vector<std::string> match;   // keywords sought in unit names

  friend bool operator==(const SymbolEntry&, const SymbolEntry&) = default;
};

struct SymbolResolution {
  std::optional<std::string> url;  // URL path of the picture; none for `none`
  SymbolSource source = SymbolSource::none;
  std::optional<std::string> symbol_name;  // the index entry's name, when one was chosen
  bool missed = true;

  friend bool operator==(const SymbolResolution&, const SymbolResolution&) = default;
};

// Unit id -> its symbol, in byte order of the id.
using SymbolMap = std::map<std::string, SymbolResolution>;

// An absent kind, url or symbol name is written null.
constexpr auto record_table(std::type_identity<SymbolEntry>) {
  namespace r = quarn_core::record;
  using R = SymbolEntry;
  return r::table<R>("SymbolEntry", r::required("id", &R::id), r::required("name", &R::name),
                     r::optional("kind", &R::kind).write(r::Write::null_when_absent),
                     r::required("match", &R::match));
}

constexpr auto record_table(std::type_identity<SymbolResolution>) {
  namespace r = quarn_core::record;
  using R = SymbolResolution;
  return r::table<R>("SymbolResolution",
                     r::optional("url", &R::url).write(r::Write::null_when_absent),
                     r::required("source", &R::source),
                     r::optional("symbol_name", &R::symbol_name).write(r::Write::null_when_absent),
                     r::required("missed", &R::missed));
}

}  // namespace quarn_design::symbols
