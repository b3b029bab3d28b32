/*
 * Ties each enumeration to its spellings through a word_table overload chosen by
 * std::type_identity, so picking a table needs no enum value. Words stand in enumerator order, so
 * a change to one list must be matched in the other.
 */
#pragma once
// Enumerations of tag records and of the tag import, with their words in
// declared order.

#include <cstdint>
#include <type_traits>

#include "core/record/words.hpp"

namespace quarn_core::tag_table {

enum class TagKind : std::uint8_t { io, internal, calc, system };
// The trailing underscores avoid C++ keywords; the words below are spelled without them.
enum class DataType : std::uint8_t { float_, int_, bool_, string };
enum class CollectPolicy : std::uint8_t { auto_, proactive, reactive, on_demand };
enum class TagImportMode : std::uint8_t { update, replace };

constexpr auto word_table(std::type_identity<TagKind>) {
  return record::words<TagKind>("io", "internal", "calc", "system");
}
constexpr auto word_table(std::type_identity<DataType>) {
  return record::words<DataType>("float", "int", "bool", "string");
}
constexpr auto word_table(std::type_identity<CollectPolicy>) {
  return record::words<CollectPolicy>("auto", "proactive", "reactive", "on_demand");
}
constexpr auto word_table(std::type_identity<TagImportMode>) {
  return record::words<TagImportMode>("update", "replace");
}

}  // namespace quarn_core::tag_table
