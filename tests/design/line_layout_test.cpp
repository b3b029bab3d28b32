/*
 * Checks the placement of assembly stations, either in one or two plain rows or as two branch
 * lanes feeding a main lane. Each row of the table holds a sketched screen with the station boxes
 * and zones expected from layout_line, compared exactly and in order. The branch form appears when
 * upper, lower and main lanes each have units; otherwise the stations are placed as a line without
 * zones. Two further tests cover the routing of links over the placed stations and the helper that
 * fills a single band.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "design/layout/line_layout.hpp"
#include "placer_sketch.hpp"

namespace {

namespace ql = quarn_design::layout;
using placer_sketch::placed;
using placer_sketch::Placed;
using placer_sketch::Sketch;

Placed station(std::string id, double x, double y, double w, double h) {
  return {std::move(id), "assembly_station", {x, y, w, h}};
}
// The last member stays unset, as the line layout is expected to leave it in its zones.
ql::LayoutZone lane(std::string id, std::string name, ql::Rect rect) {
  return {std::move(id), std::move(name), rect, std::nullopt};
}

// Cases in line form leave zones out and so expect an empty list.
struct Row {
  const char* name;
  Sketch screen;
  std::vector<Placed> nodes;
  std::vector<ql::LayoutZone> zones = {};
};

std::vector<Row> rows() {
  std::vector<Row> r;
  r.push_back({"no units", Sketch({}), {}});
  // The boxes and gaps take 3 x 214 + 2 x 38 = 718, and centring on the stage gives (1508 - 718) /
  // 2 = 395. Vertically, (652 - 224) / 2 = 214.
  r.push_back({"three units: gap 38, width 214",
               Sketch({"a", "b", "c"}),
               {station("a", 395, 214, 214, 224), station("b", 647, 214, 214, 224), station("c", 899, 214, 214, 224)}});
  // The width left is 1508 - 2 x 44 - 5 x 38 = 1230, so each of the six boxes shrinks to 205.
  r.push_back({"six units fill the margins of 44",
               Sketch({"a", "b", "c", "d", "e", "f"}),
               {station("a", 44, 214, 205, 224), station("b", 287, 214, 205, 224), station("c", 530, 214, 205, 224),
                station("d", 773, 214, 205, 224), station("e", 1016, 214, 205, 224),
                station("f", 1259, 214, 205, 224)}});
  // Only the left margin grows. The stations are centred between 118 and 1464, which leaves 628 px
  // spare and starts the first at 118 + 314 = 432.
  r.push_back({"an inbound outside end widens the left margin to 118",
               Sketch({"a", "b", "c"}).link("@feed", "a"),
               {station("a", 432, 214, 214, 224), station("b", 684, 214, 214, 224), station("c", 936, 214, 214, 224)}});
  // Four columns of 216 with gaps of 28 take 948 px and start at 280. The fifth station sits
  // directly below the fourth, so consecutive stations stay adjacent at the turn.
  r.push_back({"seven units: the second row runs back from the last column",
               Sketch({"a", "b", "c", "d", "e", "f", "g"}),
               {station("a", 280, 84, 216, 210), station("b", 524, 84, 216, 210), station("c", 768, 84, 216, 210),
                station("d", 1012, 84, 216, 210), station("e", 1012, 372, 216, 210),
                station("f", 768, 372, 216, 210), station("g", 524, 372, 216, 210)}});
  // a and b tie on order 5 and are then sorted by id; c has no order and goes last although it
  // comes first in the document.
  r.push_back({"line form: order first (unset last), then ids, whatever the document order",
               Sketch({"c", "b", "a"}).order("b", 5).order("a", 5),
               {station("a", 395, 214, 214, 224), station("b", 647, 214, 214, 224), station("c", 899, 214, 214, 224)}});
  // The lane given to u has no effect here, not even on the sequence: m precedes u by id.
  r.push_back({"upper and main lanes without lower: line form over all units, no zones",
               Sketch({"u", "m"}).lane("u", "upper"),
               {station("m", 521, 214, 214, 224), station("u", 773, 214, 214, 224)}});
  // Both branch rows share a centre: l1 at 272 + 96 = 368, and the pair spans 165.4 to 570.6,
  // whose middle is also 368. With no zones in the screen the lanes take built-in names; in the
  // next case the first zone given for a lane supplies its name.
  r.push_back({"two upper, one lower, three main: N = 536",
               Sketch({"u1", "u2", "l1", "m1", "m2", "m3"}).lane("u1", "upper").lane("u2", "upper").lane("l1", "lower"),
               {station("u1", 165.4, 110, 192, 188), station("u2", 378.6, 110, 192, 188),
                station("l1", 272, 384, 192, 188), station("m1", 748, 255, 192, 188),
                station("m2", 967, 255, 192, 188), station("m3", 1186, 255, 192, 188)},
               {lane("lane_upper", "上支路", {90, 66, 556, 250}), lane("lane_lower", "下支路", {90, 340, 556, 250}),
                lane("lane_main", "合装主线", {712, 162, 702, 344})}});
  // Were "Upper" an upper unit, the main list would be empty and the line form drawn.
  r.push_back({"a capital Upper is a main unit; zones named by lane; N capped at 585",
               Sketch({"a", "b", "c"}).lane("a", "upper").lane("b", "lower").lane("c", "Upper")
                   .add_zone("z1", "装配上线", "upper").add_zone("z2", "另一个", "upper").add_zone("z3", "总装", "main"),
               {station("a", 296.5, 110, 192, 188), station("b", 296.5, 384, 192, 188),
                station("c", 991.5, 255, 192, 188)},
               {lane("lane_upper", "装配上线", {90, 66, 605, 250}), lane("lane_lower", "下支路", {90, 340, 605, 250}),
                lane("lane_main", "总装", {761, 162, 653, 344})}});
  // x has no order and counts as 0, so it moves ahead of z and y, which tie on 1 and keep their
  // document order. This is the opposite of the line form, where a missing order goes last. Three
  // boxes in the upper lane narrow to 176.9 while the lone l and m stay at 192.
  r.push_back({"branch form: stable by order, a missing order counting 0",
               Sketch({"z", "y", "x", "l", "m"}).lane("z", "upper").lane("y", "upper").lane("x", "upper")
                   .order("z", 1).order("y", 1).lane("l", "lower"),
               {station("x", 104, 110, 176.9, 188), station("z", 304, 110, 176.9, 188),
                station("y", 504.1, 110, 176.9, 188), station("l", 296.5, 384, 192, 188),
                station("m", 991.5, 255, 192, 188)},
               {lane("lane_upper", "上支路", {90, 66, 605, 250}), lane("lane_lower", "下支路", {90, 340, 605, 250}),
                lane("lane_main", "合装主线", {761, 162, 653, 344})}});
  return r;
}

TEST(LayoutLine, PlacesStationsAndLanes) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const ql::ScreenLayout l = ql::layout_line(row.screen);
    EXPECT_EQ(l.archetype, "assembly");
    EXPECT_EQ(l.stage, (ql::Stage{1508, 652}));
    // Compares id, style and box of each node in sequence, so the drawing order is pinned along
    // with the positions.
    EXPECT_EQ(placed(l), row.nodes);
    EXPECT_EQ(l.zones, row.zones);
    EXPECT_TRUE(l.groups.empty());
    EXPECT_TRUE(l.busbars.empty());
    EXPECT_EQ(l.fallback_note, "");
  }
}

TEST(LayoutLine, RoutesLinksOverTheStations) {
  Sketch s({"a", "b"});
  // The outbound link widens the right margin to 118, so the stations are centred between 44 and
  // 1390. The pair takes 466 px and starts at 44 + 440 = 484, which puts a's right side at 698 and
  // b's left side at 736.
  s.link("a", "b").link("a", "nowhere").link("b", "@out");
  const ql::ScreenLayout l = ql::layout_line(s);
  ASSERT_EQ(l.nodes.size(), 2u);
  EXPECT_EQ(l.nodes[0].unit, static_cast<const quarn_core::screen::Screen&>(s).units[0]);
  // a's right side at its centre height to b's left side; the outbound end a badge.
  EXPECT_EQ(placer_sketch::points_of(l, "e_0"), (std::vector<placer_sketch::Pair>{{698, 326}, {736, 326}}));
  // Links are numbered by their position in the document; the one to an unknown unit keeps its
  // number but gets no route.
  EXPECT_TRUE(placer_sketch::points_of(l, "e_1").empty());
  ASSERT_EQ(l.terminals.size(), 1u);
  EXPECT_EQ(l.terminals[0].side, "out");
}

TEST(LayoutLine, RowCentresItsStationsInTheBand) {
  const Sketch s({"a", "b"});
  const auto& units = static_cast<const quarn_core::screen::Screen&>(s).units;
  // The list is deliberately not in document order: the row places stations as handed over, and
  // sorting is the caller's task.
  const std::vector<const quarn_core::screen::Unit*> list{&units[1], &units[0]};
  std::vector<ql::LayoutNode> nodes;
  ql::AnchorMap anchors;
  // Gap 0.04 x 300 = 12 is raised to 16; boxes (300 - 16) / 2 = 142 wide, 100 - 18 high.
  ql::layout_line_row(nodes, anchors, list, {10, 20, 300, 100});
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].id, "b");
  EXPECT_EQ(nodes[0].rect, (ql::Rect{10, 29, 142, 82}));
  EXPECT_EQ(nodes[1].rect, (ql::Rect{168, 29, 142, 82}));
  ASSERT_NE(anchors.find("a"), nullptr);
  // The row records anchors as well as nodes. The second box starts at 10 + 142 + 16 = 168, and
  // its centre height is 29 + 41 = 70.
  EXPECT_EQ(*anchors.find("a"), (ql::Anchor{168, 310, 239, 70, 29, 111}));
}

}  // namespace
