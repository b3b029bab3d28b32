#pragma once
// Symbol resolution of screens and the built-in symbol index. Pure functions
// over a screen and one read-only table; nothing here writes a file.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/screen/screen.hpp"
#include "design/symbols/symbol_records.hpp"

namespace quarn_design::symbols {

// The bytes of web/public/assets/symbols/index.json as built into the program;
// the console serves the same file at /assets/symbols/index.json.
[[nodiscard]] std::string_view builtin_index_document();

// Reads an index document. Only `items` is read; `kind` may be absent or null.
// A failure is a fault of the build, never of input.
[[nodiscard]] quarn_core::Result<std::vector<SymbolEntry>> parse_symbol_index(
    std::string_view document);

// The built-in index entries in document order, parsed on first use and
// shared read-only for the life of the process. A document that does not
// parse writes its error to standard error and aborts: the program start
// checks it first (parse_symbol_index), so a served program never gets here.
[[nodiscard]] std::span<const SymbolEntry> symbol_index();

// "/assets/symbols/" and the id, every byte outside A-Z a-z 0-9 - . _ ~ as %XX.
[[nodiscard]] std::string symbol_url(std::string_view id);

// Explicit "symbol:<id>", then the first entry with a keyword in the name,
// then the kind's entry, then the kind's equipment picture, then none.
[[nodiscard]] SymbolResolution resolve_unit_symbol(const quarn_core::screen::Unit& unit);
[[nodiscard]] SymbolResolution resolve_unit_symbol(const quarn_core::screen::Unit& unit,
                                                   std::span<const SymbolEntry> index);

// One entry per distinct unit id; of units sharing an id the later one's
// resolution is kept.
[[nodiscard]] SymbolMap resolve_screen_symbols(const quarn_core::screen::Screen& screen);
[[nodiscard]] SymbolMap resolve_screen_symbols(const quarn_core::screen::Screen& screen,
                                               std::span<const SymbolEntry> index);

}  // namespace quarn_design::symbols
