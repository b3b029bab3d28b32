#include "design/symbols/symbols.hpp"

namespace quarn_design::symbols {

std::span<const SymbolEntry> symbol_index() { return {}; }

SymbolMap resolve_screen_symbols(const quarn_core::screen::Screen& screen) {
  SymbolMap map;
  for (const auto& unit : screen.units) {
    map.insert_or_assign(unit.id, SymbolResolution{});
  }
  return map;
}

}  // namespace quarn_design::symbols
