#pragma once
// Symbol resolution of screens and the built-in symbol index. Pure functions
// over a screen and one read-only table; nothing here writes a file.

#include <span>

#include "core/screen/screen.hpp"
#include "design/symbols/symbol_records.hpp"

namespace quarn_design::symbols {

// The index entries in document order, shared for the life of the process.
// Until the library is built in: no entries.
[[nodiscard]] std::span<const SymbolEntry> symbol_index();

// One entry per distinct unit id; of units sharing an id the later one's
// resolution is kept. Until the library is built in: every unit resolves to
// `none` (no url, no symbol name, missed).
[[nodiscard]] SymbolMap resolve_screen_symbols(const quarn_core::screen::Screen& screen);

}  // namespace quarn_design::symbols
