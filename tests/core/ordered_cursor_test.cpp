/*
 * Looks up sequences of keys with lower_bound_near and requires the same iterator as the map's own
 * lower_bound for each, wherever the cursor was left by the key before.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/ordered_cursor.hpp"

namespace {

using quarn_core::lower_bound_near;

// Whatever order the keys come in, the answer is lower_bound's.
TEST(OrderedCursor, AnswersAsLowerBound) {
  const std::map<std::string, int, std::less<>> map{{"b", 1}, {"d", 2}, {"f", 3}, {"h", 4}};
  const std::map<std::string, int, std::less<>> none;
  struct Row {
    const char* label;
    const std::map<std::string, int, std::less<>>* map;
    std::vector<std::string> keys;
  };
  const Row rows[] = {
      {"in order, all present", &map, {"b", "d", "f", "h"}},
      {"in order, between and beyond", &map, {"a", "c", "d", "e", "g", "i", "j"}},
      {"backwards", &map, {"i", "h", "e", "b", "a"}},
      {"jumps and repeats", &map, {"f", "f", "b", "h", "c", "c", "i", "a"}},
      {"empty map", &none, {"a", "z"}},
  };
  for (const Row& row : rows) {
    // One cursor serves a whole row, so each lookup starts from the last one's state. It is made
    // afresh per row because it must belong to that row's map; for the empty map it is already
    // end().
    auto cursor = row.map->begin();
    for (const std::string& key : row.keys)
      EXPECT_EQ(lower_bound_near(*row.map, cursor, key), row.map->lower_bound(key))
          << row.label << ": " << key;
  }
}

}  // namespace
