/*
 * Pins the geometry report of a layout: cards that leave the drawing area, cards too small to
 * read, and cards lying over each other. The table cases give cards as id and rectangle, layout_of
 * turns them into a layout, and the whole report from check_geometry is compared with an expected
 * one. Messages must match in wording and in order, so reordering the checks breaks cases here
 * even when the same problems are found. A final case runs the pairwise comparison over a crowded
 * stage.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "design/layout/check_geometry.hpp"

namespace {

namespace ql = quarn_design::layout;

struct Card {
  std::string id;
  ql::Rect rect;
};

// Nodes keep the order of the cards, and the expected messages depend on that order. Units stay
// empty and edges are default-built, because the reports compared here hold nothing about edges
// except their count.
ql::ScreenLayout layout_of(const std::vector<Card>& cards, std::size_t edges = 0) {
  ql::ScreenLayout l;
  l.stage = {ql::kStageWidth, ql::kStageHeight};
  for (const Card& c : cards) l.nodes.push_back({.id = c.id, .unit = {}, .style = "process_unit", .rect = c.rect});
  l.edges.resize(edges);
  return l;
}

// rect is the finished debug text, so a bounds case also fixes the number format, 100.0 and not
// 100.
std::string outside(const std::string& id, const std::string& rect) {
  return "设备 " + id + " 越出主绘图区边界：" + rect;
}
// Sizes use the plain form without a forced fraction, such as 120x57.9, unlike the rectangle text
// in the bounds message.
std::string small(const std::string& id, const std::string& size) {
  return "设备 " + id + " 卡片偏小（" + size + "），建议按功能分区拆图";
}
// a must be the node that comes earlier in the layout; with the two ids swapped the text would not
// match.
std::string overlap(const std::string& a, const std::string& b) {
  return "设备 " + a + " 与 " + b + " 发生几何重叠";
}

TEST(CheckGeometry, BoundsSizesAndOverlaps) {
  using Strings = std::vector<std::string>;
  // The limits sit between neighbouring rows. A right edge at 1389 + 120 = 1509 passes and 1509.1
  // fails, while on the left and top even -0.1 is an error. A card at x 198.5 shares 200 - 198.5 =
  // 1.5 px with its neighbour and is accepted; at 198.4 it shares 1.6 px and is reported, but only
  // if the vertical share exceeds 1.5 px too.
  const struct {
    const char* name;
    std::vector<Card> cards;
    Strings errors;
    Strings warnings;
  } rows[] = {
      {"right edge exactly at the tolerance", {{"a", {1389, 100, 120, 100}}}, {}, {}},
      {"right edge past it",
       {{"a", {1389.1, 100, 120, 100}}},
       {outside("a", "Rect { x: 1389.1, y: 100.0, w: 120.0, h: 100.0 }")},
       {}},
      {"bottom edge exactly at the tolerance, top-left corner at 0", {{"a", {0, 553, 200, 100}}}, {}, {}},
      {"bottom edge past it",
       {{"a", {0, 553.5, 200, 100}}},
       {outside("a", "Rect { x: 0.0, y: 553.5, w: 200.0, h: 100.0 }")},
       {}},
      {"slightly above the stage",
       {{"a", {100, -0.1, 200, 100}}},
       {outside("a", "Rect { x: 100.0, y: -0.1, w: 200.0, h: 100.0 }")},
       {}},
      {"left of the stage",
       {{"a", {-4, 0, 478, 132}}},
       {outside("a", "Rect { x: -4.0, y: 0.0, w: 478.0, h: 132.0 }")},
       {}},
      {"the quoted card",
       {{"p1", {988, 604, 478, 132}}},
       {"设备 p1 越出主绘图区边界：Rect { x: 988.0, y: 604.0, w: 478.0, h: 132.0 }"},
       {}},
      {"smallest readable card", {{"a", {0, 0, 120, 58}}}, {}, {}},
      {"too narrow", {{"a", {0, 0, 119.9, 58}}}, {}, {small("a", "119.9x58")}},
      {"too low", {{"a", {0, 0, 120, 57.9}}}, {}, {small("a", "120x57.9")}},
      {"whole and fractional sizes in plain form",
       {{"a", {0, 0, 110, 58}}, {"b", {200, 0, 112.5, 58}}},
       {},
       {small("a", "110x58"), small("b", "112.5x58")}},
      {"outside and small",
       {{"a", {-4, 0, 110, 58}}},
       {outside("a", "Rect { x: -4.0, y: 0.0, w: 110.0, h: 58.0 }")},
       {small("a", "110x58")}},
      {"sharing 1.5 px across", {{"a", {0, 0, 200, 100}}, {"b", {198.5, 0, 200, 100}}}, {}, {}},
      {"sharing 1.6 px across, earlier node first",
       {{"a", {0, 0, 200, 100}}, {"b", {198.4, 0, 200, 100}}},
       {overlap("a", "b")},
       {}},
      {"sharing 1.5 px down", {{"a", {0, 0, 200, 100}}, {"b", {0, 98.5, 200, 100}}}, {}, {}},
      {"sharing 1.6 px across but only 1.5 px down",
       {{"a", {0, 0, 200, 100}}, {"b", {198.4, 98.5, 200, 100}}},
       {},
       {}},
      {"touching edge to edge", {{"a", {0, 0, 200, 100}}, {"b", {200, 100, 200, 100}}}, {}, {}},
      {"three cards over each other, pairs in order",
       {{"c1", {0, 0, 200, 100}}, {"c2", {10, 10, 200, 100}}, {"c3", {20, 20, 200, 100}}},
       {overlap("c1", "c2"), overlap("c1", "c3"), overlap("c2", "c3")},
       {}},
      {"the same id twice", {{"p", {0, 0, 200, 100}}, {"p", {10, 10, 200, 100}}}, {overlap("p", "p")}, {}},
      {"bound errors of every node come before the overlaps",
       {{"a", {0, 0, 200, 100}}, {"b", {10, 10, 200, 100}}, {"c", {1400, 10, 200, 100}}},
       {outside("c", "Rect { x: 1400.0, y: 10.0, w: 200.0, h: 100.0 }"), overlap("a", "b")},
       {}},
  };
  for (const auto& r : rows) {
    // Only errors clear ok; a card that is merely small leaves it true.
    const ql::GeometryCheck want{.ok = r.errors.empty(),
                                 .node_count = r.cards.size(),
                                 .edge_count = 2,
                                 .errors = r.errors,
                                 .warnings = r.warnings};
    EXPECT_EQ(ql::check_geometry(layout_of(r.cards, 2)), want) << r.name;
  }
}

TEST(CheckGeometry, NoNodesStillCountsTheEdges) {
  EXPECT_EQ(ql::check_geometry(layout_of({}, 3)),
            (ql::GeometryCheck{.ok = true, .node_count = 0, .edge_count = 3, .errors = {}, .warnings = {}}));
}

// 2,000 small cards edge to edge over the whole stage: every pair is compared,
// none is reported, and the one card laid over the first is.
TEST(CheckGeometry, TwoThousandTouchingCardsAndOneOverlap) {
  std::vector<Card> cards;
  // 50 columns of 30 px and 40 rows of 16 px cover 1500 by 640, so no card leaves the stage and
  // neighbours share just their edges.
  for (std::size_t k = 0; k < 2000; ++k)
    cards.push_back({"c" + std::to_string(k),
                     {static_cast<double>(k % 50) * 30.0, static_cast<double>(k / 50) * 16.0, 30, 16}});
  // Spans x 10 to 40, so it shares 20 px with c0 and 10 px with c1; the next row starts at y 16,
  // where this card ends.
  cards.push_back({"extra", {10, 0, 30, 16}});
  const ql::GeometryCheck check = ql::check_geometry(layout_of(cards));
  EXPECT_EQ(check.errors, (std::vector<std::string>{overlap("c0", "extra"), overlap("c1", "extra")}));
  // Each card is 30 by 16, below the readable size, so there is one warning per card.
  EXPECT_EQ(check.warnings.size(), cards.size());
  EXPECT_EQ(check.node_count, 2001u);
  EXPECT_FALSE(check.ok);
}

}  // namespace
