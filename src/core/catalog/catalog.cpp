/*
 * Answers questions about the fixed word tables by linear search, either giving a property of the
 * matched entry or telling whether the word exists. The returned texts point into constants, so
 * they stay valid for the whole run.
 */
#include "core/catalog/catalog.hpp"

#include <algorithm>

namespace quarn_core::catalog {

namespace {

const Medium* find_medium(std::string_view word) {
  const auto it = std::ranges::find(kMedia, word, &Medium::word);
  return it == kMedia.end() ? nullptr : &*it;
}

const Archetype* find_archetype(std::string_view word) {
  const auto it = std::ranges::find(kArchetypes, word, &Archetype::word);
  return it == kArchetypes.end() ? nullptr : &*it;
}

}  // namespace

std::string_view medium_color(std::string_view medium) {
  const Medium* m = find_medium(medium);
  // An unknown word still gets a usable colour: "water" gives "#38bdf8", while "Water" matches
  // nothing and gives the fallback "#60a5fa".
  return m ? m->color : kFallbackMediumColor;
}

std::string_view archetype_desc(std::string_view archetype) {
  const Archetype* a = find_archetype(archetype);
  return a ? a->description : std::string_view{};
}

bool is_valid_medium(std::string_view word) { return find_medium(word) != nullptr; }

bool is_valid_archetype(std::string_view word) { return find_archetype(word) != nullptr; }

bool is_valid_link_kind(std::string_view word) {
  return std::ranges::find(kLinkKinds, word) != kLinkKinds.end();
}

bool is_valid_unit_kind(std::string_view word) {
  return std::ranges::find(kUnitKinds, word) != kUnitKinds.end();
}

}  // namespace quarn_core::catalog
