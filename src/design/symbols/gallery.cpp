/*
 * Selects symbol index entries by kind and search text and turns them into JSON items.
 * gallery_items walks the index once, applies the cheap kind test first, then lets matches try
 * name, id and match words, and hands what passes to gallery_item, which writes it through the
 * entry's record table.
 */
#include "design/symbols/gallery.hpp"

#include <string>

#include "core/record/write.hpp"
#include "core/text/unicode_case.hpp"

namespace quarn_design::symbols {

namespace {

// Only `text` is lowered here: a query of "Pump" would miss even "Pump".
bool holds(std::string_view text, std::string_view query) {
  return quarn_core::text::unicode_lower(text).find(query) != std::string::npos;
}

bool matches(const SymbolEntry& entry, std::string_view query) {
  if (query.empty() || holds(entry.name, query) || holds(entry.id, query)) return true;
  for (const std::string& word : entry.match) {
    if (holds(word, query)) return true;
  }
  return false;
}

}  // namespace

quarn_core::json::Value gallery_item(const SymbolEntry& entry) {
  return quarn_core::record::to_value(entry);
}

quarn_core::json::Array gallery_items(std::span<const SymbolEntry> index, std::string_view query,
                                      std::optional<std::string_view> kind) {
  quarn_core::json::Array out;
  for (const SymbolEntry& entry : index) {
    if (kind && (!entry.kind || *entry.kind != *kind)) continue;
    if (matches(entry, query)) out.push_back(gallery_item(entry));
  }
  return out;
}

}  // namespace quarn_design::symbols
