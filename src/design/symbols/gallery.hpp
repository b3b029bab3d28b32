#pragma once
// The symbol gallery: which index entries answer a search, and the item an
// assistant is shown for each. Pure: the index is read, never changed.

#include <optional>
#include <span>
#include <string_view>

#include "core/json/value.hpp"
#include "design/symbols/symbol_records.hpp"

namespace quarn_design::symbols {

// The entries of `index`, in its order, as gallery items {id, kind|null,
// match, name} with their stored values. A set `kind` must equal the entry's
// kind byte for byte (an entry without kind never passes it). A non-empty
// `query`, already lower-cased by the caller, must occur in the lower-cased
// name, id or one match word. No limit on the number of items.
[[nodiscard]] quarn_core::json::Array gallery_items(std::span<const SymbolEntry> index,
                                                    std::string_view query,
                                                    std::optional<std::string_view> kind);

// One entry's item.
[[nodiscard]] quarn_core::json::Value gallery_item(const SymbolEntry& entry);

}  // namespace quarn_design::symbols
