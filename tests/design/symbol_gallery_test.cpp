// The gallery selection over a small index: kind filter, lower-cased query on
// name, id and match words, and the item form.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/text/unicode_case.hpp"
#include "design/symbols/gallery.hpp"

namespace {

using quarn_design::symbols::SymbolEntry;
namespace json = quarn_core::json;

// The rows differ in where a word sits: "pump" is in the first entry's id but only in a match word
// of tank.svg. doc.svg carries it as a kind alone, spelled "Pump", so it tells a query on text
// from a filter on kind.
const std::vector<SymbolEntry> kIndex = {
    {"Pump-A.svg", "离心泵", std::string("pump"), {"泵", "Booster"}},
    {"valve.svg", "Gate Valve", std::string("valve"), {"阀"}},
    {"tank.svg", "储罐", std::nullopt, {"PUMPING station"}},
    {"doc.svg", "ärztin", std::string("Pump"), {}},
    {"ΣΟΦΟΣ.svg", "Σοφός", std::nullopt, {}},
};

// The ids of the items, in order.
std::vector<std::string> ids(const json::Array& items) {
  std::vector<std::string> out;
  // Results are used unchecked, so each item has to be an object with a text under "id".
  for (const json::Value& item : items) out.push_back(item.as_object().find("id")->as_string());
  return out;
}

TEST(SymbolGallery, SelectionTable) {
  struct Row {
    const char* name;
    std::string query;  // as the tool hands it over: trimmed and lower-cased
    std::optional<std::string> kind;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"no filter returns the index in order", "", std::nullopt,
       {"Pump-A.svg", "valve.svg", "tank.svg", "doc.svg", "ΣΟΦΟΣ.svg"}},
      {"query on id, match word in either case", "pump", std::nullopt,
       {"Pump-A.svg", "tank.svg"}},
      {"query on a match word", "booster", std::nullopt, {"Pump-A.svg"}},
      {"query on a name", "gate", std::nullopt, {"valve.svg"}},
      {"query on a Chinese name or word", "泵", std::nullopt, {"Pump-A.svg"}},
      {"a query in capitals beyond ASCII", quarn_core::text::unicode_lower("ÄRZTIN"), std::nullopt,
       {"doc.svg"}},
      {"final sigma of the lowered id and name", "σοφός", std::nullopt, {"ΣΟΦΟΣ.svg"}},
      {"exact kind", "", std::string("pump"), {"Pump-A.svg"}},
      {"kind compared with its case", "", std::string("Pump"), {"doc.svg"}},
      {"kind and query together", "booster", std::string("valve"), {}},
      {"a kind no entry has", "", std::string("press"), {}},
      {"no match", "compressor", std::nullopt, {}},
  };
  // A query does not search the kind: "pump" leaves out doc.svg although its kind is "Pump". When
  // both filters are given an entry must pass both, so "booster" with kind "valve" gives nothing.
  for (const Row& row : rows) {
    // The view points into the row's own string, which outlives the call. No kind stays nullopt,
    // meaning no filter, which differs from a kind nobody has.
    const auto kind = row.kind ? std::optional<std::string_view>(*row.kind) : std::nullopt;
    EXPECT_EQ(ids(quarn_design::symbols::gallery_items(kIndex, row.query, kind)), row.want)
        << row.name;
  }
}

// Lower-casing serves the comparison only. "PUMPING station" is found by "pump" yet comes back in
// capitals, and the kind key stays present when the entry has none.
TEST(SymbolGallery, ItemsKeepStoredValuesAndWriteAMissingKindAsNull) {
  const json::Array items = quarn_design::symbols::gallery_items(kIndex, "pump", std::nullopt);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(json::to_compact(items[0]),
            R"({"id":"Pump-A.svg","kind":"pump","match":["泵","Booster"],"name":"离心泵"})");
  EXPECT_EQ(json::to_compact(items[1]),
            R"({"id":"tank.svg","kind":null,"match":["PUMPING station"],"name":"储罐"})");
}

}  // namespace
