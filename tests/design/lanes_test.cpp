/*
 * Checks how the units of a screen are assigned to numbered lanes. Small local structs describe
 * units, links and groups, screen_of builds a screen from them, and the map returned by
 * place_lanes is compared whole. The cases cover the two sources of a lane, a unit's explicit
 * order and the layering given by its links, and what happens where they meet or where a cycle
 * blocks the layering. Later tests run long chains and cycles and check the two helpers that list
 * free keys and collect distinct ranks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/screen/screen.hpp"
#include "design/layout/lanes.hpp"

namespace {

namespace ql = quarn_design::layout;
namespace qs = quarn_core::screen;

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// An absent order differs from order 0: it leaves the rank to the links, or to the position in the
// document on a cycle.
struct U {
  std::string id;
  std::optional<std::int32_t> order = std::nullopt;
};
// A link written with two ends is a flow link, so the cases name a kind only where it matters.
struct L {
  std::string from, to, kind = "flow";
};
struct G {
  std::string id, kind;
  std::vector<std::string> members;
};

// Units, links and groups keep the order given. That order matters in the cases: it supplies the
// fallback position of units on a cycle and decides which of two parallel groups owns a unit.
qs::Screen screen_of(const std::vector<U>& units, const std::vector<L>& links = {},
                     const std::vector<G>& groups = {}) {
  qs::Screen s;
  s.id = "s";
  for (const U& u : units) {
    qs::Unit& unit = s.units.emplace_back();
    unit.id = u.id;
    // The name repeats the id; the expected lanes are keyed by unit or group id alone.
    unit.name = u.id;
    unit.order = u.order;
  }
  for (const L& l : links) {
    qs::Link& link = s.links.emplace_back();
    link.from = l.from;
    link.to = l.to;
    link.kind = l.kind;
  }
  for (const G& g : groups) {
    qs::Group& group = s.groups.emplace_back();
    group.id = g.id;
    group.kind = g.kind;
    group.members = g.members;
  }
  return s;
}

TEST(PlaceLanes, OrdersFlowLayeringAndFallbacks) {
  // Expected lanes are ranks renumbered without gaps. In the case of an order above the flow, a
  // has rank 0, b keeps 5 because the flow asks only for 1, and c gets 1; the distinct ranks 0, 1,
  // 5 become lanes 0, 1, 2, so b lands in lane 2. In the smallest-order case b shares lane 1 with
  // x: both have rank 0, since an unordered key does not go below 0 even when its predecessor is
  // far below.
  const struct {
    const char* name;
    qs::Screen screen;
    ql::LaneMap lanes;
  } rows[] = {
      {"no units", screen_of({}), {}},
      {"orders alone, numbered densely", screen_of({{"a", 10}, {"b", 30}}), {{"a", 0}, {"b", 1}}},
      {"equal orders share a lane",
       screen_of({{"a", 5}, {"b", 5}, {"c", 5}}),
       {{"a", 0}, {"b", 0}, {"c", 0}}},
      {"with every key ordered the links are not consulted",
       screen_of({{"a", 2}, {"b", 1}}, {{"a", "b"}}),
       {{"a", 1}, {"b", 0}}},
      {"negative orders come first", screen_of({{"a", 5}, {"b", -3}}), {{"a", 1}, {"b", 0}}},
      {"a flow chain", screen_of({{"a"}, {"b"}, {"c"}}, {{"a", "b"}, {"b", "c"}}), {{"a", 0}, {"b", 1}, {"c", 2}}},
      {"only flow and transfer layer",
       screen_of({{"a"}, {"b"}, {"c"}}, {{"a", "b"}, {"b", "c", "return"}}),
       {{"a", 0}, {"b", 1}, {"c", 0}}},
      {"transfer layers like flow",
       screen_of({{"a"}, {"b"}}, {{"a", "b", "transfer"}, {"b", "a", "recycle"}, {"b", "a", "Flow"}}),
       {{"a", 0}, {"b", 1}}},
      // Counted twice, b would never be freed and would fall back to its position 0.
      {"a flow and a transfer between the same keys count once",
       screen_of({{"b"}, {"a"}}, {{"a", "b"}, {"a", "b", "transfer"}}),
       {{"b", 1}, {"a", 0}}},
      {"a cycle and the key below it take their positions",
       screen_of({{"a"}, {"b"}, {"c"}, {"d"}}, {{"a", "b"}, {"b", "a"}, {"b", "c"}}),
       {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 0}}},
      {"on a cycle an order beats the position",
       screen_of({{"a"}, {"b", 7}, {"c"}}, {{"a", "b"}, {"b", "a"}}),
       {{"a", 0}, {"b", 1}, {"c", 0}}},
      // Ranks c 0, a 3, b 4, d 4.
      {"an order is a lower bound the flow pushes past",
       screen_of({{"c"}, {"a", 3}, {"b"}, {"d", 4}}, {{"a", "b"}}),
       {{"c", 0}, {"a", 1}, {"b", 2}, {"d", 2}}},
      {"an order above what the flow gives stands",
       screen_of({{"a"}, {"b", 5}, {"c"}}, {{"a", "b"}, {"a", "c"}}),
       {{"a", 0}, {"b", 2}, {"c", 1}}},
      {"outside ends, unknown ids and self-links are skipped",
       screen_of({{"a"}, {"b"}}, {{"@in", "a"}, {"a", "@out"}, {"a", "ghost"}, {"a", "a"}, {"b", "a"}}),
       {{"a", 1}, {"b", 0}}},
      {"a parallel group is one key; a link inside it is ignored",
       screen_of({{"p1"}, {"p2"}, {"q"}}, {{"p1", "q"}, {"p1", "p2"}}, {{"g", "parallel", {"p1", "p2"}}}),
       {{"g", 0}, {"q", 1}}},
      {"a link into any member reaches the group",
       screen_of({{"s"}, {"p1"}, {"p2"}}, {{"s", "p2"}}, {{"g", "parallel", {"p1", "p2"}}}),
       {{"s", 0}, {"g", 1}}},
      {"a group's order is the smallest of its members",
       screen_of({{"p1", 7}, {"p2", 3}, {"q", 5}}, {}, {{"g", "parallel", {"p1", "p2"}}}),
       {{"g", 0}, {"q", 1}}},
      {"a unit in two parallel groups belongs to the last",
       screen_of({{"u"}, {"v"}}, {{"u", "v"}}, {{"g1", "parallel", {"u", "v"}}, {"g2", "parallel", {"u"}}}),
       {{"g2", 0}, {"g1", 1}}},
      {"other group kinds and other spellings are no lane keys",
       screen_of({{"a"}, {"b"}, {"c"}}, {{"a", "b"}},
                 {{"t", "train", {"a", "b"}}, {"P", "Parallel", {"b", "c"}}}),
       {{"a", 0}, {"b", 1}, {"c", 0}}},
      // 2147483647 + 1 needs the 64-bit rank.
      {"a successor of the largest order", screen_of({{"a", kMax}, {"b"}}, {{"a", "b"}}), {{"a", 0}, {"b", 1}}},
      {"the smallest order", screen_of({{"x"}, {"a", kMin}, {"b"}}, {{"a", "b"}}),
       {{"x", 1}, {"a", 0}, {"b", 1}}},
  };
  for (const auto& r : rows) EXPECT_EQ(ql::place_lanes(r.screen), r.lanes) << r.name;
}

// Long chains and cycles are layered by the work queue, not by recursion.
TEST(PlaceLanes, TenThousandUnitsInAChainAndInACycle) {
  constexpr std::size_t kN = 10'000;
  std::vector<U> units;
  std::vector<L> chain;
  for (std::size_t i = 0; i < kN; ++i) {
    units.push_back({"u" + std::to_string(i)});
    // The last unit has no successor, which leaves 9,999 links in the chain.
    if (i + 1 < kN) chain.push_back({"u" + std::to_string(i), "u" + std::to_string(i + 1)});
  }
  std::vector<L> cycle = chain;
  // With this link each unit has one predecessor, so no key starts free and the layering cannot
  // begin.
  cycle.push_back({"u" + std::to_string(kN - 1), "u0"});

  // Both inputs expect lane i for unit i, for different reasons: in the chain it is the depth, in
  // the cycle it is the fallback to the position in the document.
  for (const auto& links : {chain, cycle}) {
    const ql::LaneMap lanes = ql::place_lanes(screen_of(units, links));
    ASSERT_EQ(lanes.size(), kN);
    for (std::size_t i = 0; i < kN; ++i) {
      const auto it = lanes.find("u" + std::to_string(i));
      // Stops before the iterator is dereferenced if a unit has no lane.
      ASSERT_NE(it, lanes.end());
      ASSERT_EQ(it->second, i);
    }
  }
}

TEST(PlaceLanes, ZeroInDegreeKeysIsALazyFilterAndRanksAreSortedOnce) {
  const std::vector<std::string> keys = {"a", "b", "c", "d"};
  ql::InDegreeMap degree = {{"a", 0}, {"b", 1}, {"c", 0}, {"d", 2}};
  // The view reads degree while it is walked, so the map must outlive it and changes made in
  // between are seen.
  auto view = ql::zero_in_degree_keys(keys, degree);
  degree["c"] = 1;  // read when the view is walked, not when it is made
  degree["d"] = 0;
  std::vector<std::string> seen(view.begin(), view.end());
  // c was free when the view was made but is not now, and d is the reverse. The result follows the
  // order of keys.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "d"}));

  // The rank 5 occurs twice and is listed once, and the result is ascending. kMax is widened
  // before the addition because adding 1 in 32 bits would overflow.
  EXPECT_EQ(ql::distinct_ranks({{"a", 5}, {"b", -2}, {"c", 5}, {"d", std::int64_t{kMax} + 1}}),
            (std::vector<std::int64_t>{-2, 5, std::int64_t{kMax} + 1}));
  EXPECT_TRUE(ql::distinct_ranks({}).empty());
}

}  // namespace
