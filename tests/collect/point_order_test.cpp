/*
 * Checks point_order against a table: an id's place is its rank among the distinct ids in byte
 * order, repeated ids get the same place, and count is the number of distinct ids.
 */
#include "collect/realtime/point_order.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quarn_collect::realtime::point_order;

TEST(PointOrderTest, PlacesFollowTheBytesOfTheIdsAndSharedIdsShareOne) {
  struct Case {
    std::string label;
    std::vector<std::string_view> ids;  // in visit order
    // Entries run parallel to ids: p1, p9, p10, p2 sort by bytes as p1, p10, p2, p9, which gives
    // 0, 3, 1, 2.
    std::vector<std::uint32_t> place;
    std::size_t count;
  };
  const Case cases[] = {
      {"no points", {}, {}, 0},
      {"one point", {"a"}, {0}, 1},
      {"already in order", {"a", "b", "c"}, {0, 1, 2}, 3},
      {"numbered by hand", {"p1", "p9", "p10", "p2"}, {0, 3, 1, 2}, 4},
      {"a prefix before its longer ids", {"ab", "a", "abc"}, {1, 0, 2}, 3},
      {"bytes, not letters", {"b", "B", "a"}, {2, 0, 1}, 3},
      {"an id twice", {"b", "a", "b"}, {1, 0, 1}, 2},
      {"every id the same", {"x", "x", "x"}, {0, 0, 0}, 1},
      {"the empty id first", {"a", ""}, {1, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto order = point_order(c.ids);
    EXPECT_EQ(order.place, c.place);
    EXPECT_EQ(order.count, c.count);
  }
}

}  // namespace
