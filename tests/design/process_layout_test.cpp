/*
 * Lays out small screens with layout_process and compares the results with coordinates worked out
 * for a stage of 1508 by 652. A table pairs each Sketch screen with its expected cards, group
 * boxes and edge polylines, and one loop runs the whole table. Nodes and groups are compared as
 * ordered lists, while edges are looked up by id. Two further tests cover links on a screen
 * without units and two units that share an id.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "design/layout/process_layout.hpp"
#include "placer_sketch.hpp"

namespace {

namespace ql = quarn_design::layout;
using placer_sketch::Pair;
using placer_sketch::Placed;
using placer_sketch::Sketch;
using Points = std::vector<Pair>;

Placed card(std::string id, double x, double y, double w, double h) {
  return {std::move(id), "process_unit", {x, y, w, h}};
}
Placed row(std::string id, double x, double y, double w, double h) {
  return {std::move(id), "parallel_row", {x, y, w, h}};
}
// The members repeat the ids and rects of the given rows, so one list serves both the expected
// nodes and the expected box and the two cannot drift apart.
ql::LayoutGroup box(std::string id, std::string note, ql::Rect rect, double in, double out,
                    const std::vector<Placed>& rows) {
  ql::LayoutGroup g{.id = std::move(id), .kind = "parallel", .note = std::move(note), .rect = rect,
                    .in_header_x = in, .out_header_x = out, .members = {}};
  for (const Placed& r : rows) g.members.push_back({r.id, r.rect});
  return g;
}

// Leaving groups or edges empty demands a layout that has none. When edges are listed, the listed
// ids are the ones compared.
struct ProcessRow {
  const char* name;
  Sketch screen;
  std::vector<Placed> nodes;
  std::vector<ql::LayoutGroup> groups = {};
  std::vector<std::pair<std::string, Points>> edges = {};
};

std::vector<ProcessRow> process_rows() {
  std::vector<ProcessRow> r;
  r.push_back({"no units", Sketch({}), {}});
  // The card's centre is 641 + 113 = 754, half the stage width, and 223 + 116 = 339 down.
  r.push_back({"one unit", Sketch({"u"}), {card("u", 641, 223, 226, 232)}});
  // Equal margins of 136 keep the card where it stands without links.
  r.push_back({"one unit between outside ends: stubs and a self-link read its anchors",
               Sketch({"u"}).link("@feed", "u").link("u", "@out").link("u", "u"),
               {card("u", 641, 223, 226, 232)},
               {},
               {{"e_0", {{611, 339}, {641, 339}}},
                {"e_1", {{867, 339}, {923, 339}}},
                {"e_2", {{754, 455}, {754, 339}, {754, 339}, {754, 223}}}}});
  // The 84 lies between the two columns, not between the cards. Margins of 42 leave 1424, so each
  // column is (1424 - 84) / 2 = 670 wide; the first spans 42 to 712 and centres its card on 377,
  // which gives x 377 - 113 = 264.
  r.push_back({"two units joined by flow: the gap is held at 84",
               Sketch({"a", "b"}).link("a", "b"),
               {card("a", 264, 223, 226, 232), card("b", 1018, 223, 226, 232)},
               {},
               {{"e_0", {{490, 339}, {1018, 339}}}}});
  // Three cards of 164 and two gaps of 20 take 532, from 73 to 605, centred on 339 like a single
  // card.
  r.push_back({"three units in one lane: cards held at the least height",
               Sketch({"a", "b", "c"}),
               {card("a", 641, 73, 226, 164), card("b", 641, 257, 226, 164), card("c", 641, 441, 226, 164)}});
  // The inbound end moves the left margin from 42 to 136, so the centre is (136 + 1466) / 2 = 801.
  // The return link lifts the card's centre from 339 to 304, which leaves room for its line at
  // 582.
  r.push_back({"an inbound end and a return link: wider left margin, lower usable height",
               Sketch({"u"}).link("@feed", "u").link("u", "u", "return"),
               {card("u", 688, 188, 226, 232)},
               {},
               {{"e_0", {{658, 304}, {688, 304}}}, {"e_1", {{801, 420}, {801, 582}, {801, 582}, {801, 420}}}}});
  // The usable width ends at 1508 - 136 = 1372, so the centre is (42 + 1372) / 2 = 707 and x is
  // 594.
  r.push_back({"an outbound end of any kind widens only the right margin",
               Sketch({"u"}).link("u", "@out", "transfer"),
               {card("u", 594, 223, 226, 232)},
               {},
               {{"e_0", {{820, 339}, {876, 339}}}}});
  {
    const std::vector<Placed> members{row("p1", 513.8, 230, 480.4, 116), row("p2", 513.8, 356, 480.4, 116)};
    r.push_back({"unit, parallel group of two, unit: links to members meet the header lines",
                 Sketch({"a", "p1", "p2", "b"}).group("g", "parallel", {"p1", "p2"}).link("a", "p1").link("p2", "b"),
                 {card("a", 105.9, 223, 226, 232), members[0], members[1], card("b", 1176.1, 223, 226, 232)},
                 {box("g", "并联设备组", {479.8, 192, 548.4, 294}, 493.8, 1014.2, members)},
                 {{"e_0", {{331.9, 339}, {493.8, 339}}}, {"e_1", {{1014.2, 339}, {1176.1, 339}}}}});
  }
  {
    // Counting the unknown id would make three rows and a taller box.
    const std::vector<Placed> members{row("p1", 76, 230, 1356, 116), row("p2", 76, 356, 1356, 116)};
    r.push_back({"members naming no unit draw no row and take no height",
                 Sketch({"p1", "p2"}).group("g", "parallel", {"p1", "ghost", "p2"}, "一号线"),
                 members,
                 {box("g", "一号线", {42, 192, 1424, 294}, 56, 1452, members)}});
  }
  {
    const std::vector<Placed> members{row("p1", 76, 230, 1356, 116), row("p2", 76, 356, 1356, 116)};
    // Nothing of the earlier group survives: the box has two rows and the default note, not the
    // first group's.
    r.push_back({"two parallel groups of one id: the later one is drawn",
                 Sketch({"p1", "p2"}).group("g", "parallel", {"p1"}, "前").group("g", "parallel", {"p1", "p2"}),
                 members,
                 {box("g", "并联设备组", {42, 192, 1424, 294}, 56, 1452, members)}});
  }
  r.push_back({"a kind spelt \"Parallel\" is no parallel group",
               Sketch({"p1", "p2"}).group("g", "Parallel", {"p1", "p2"}),
               {card("p1", 641, 85, 226, 232), card("p2", 641, 361, 226, 232)}});
  {
    // s is keyed by g2, the last group listing it, so g2 takes the first
    // slot; g1 still draws s among its rows.
    const std::vector<Placed> g2{row("s", 170, 110, 1262, 98), row("b", 170, 218, 1262, 98)};
    const std::vector<Placed> g1{row("a", 170, 386, 1262, 98), row("s", 170, 494, 1262, 98)};
    // No link joins the groups, so they stack in one lane: 258 + 18 + 258 fills 72 to 606. The
    // stub for s ends on g2's header line at x 150, at the box's mid-height of 72 + 129 = 201.
    r.push_back({"a unit in two parallel groups follows the last one",
                 Sketch({"s", "a", "b"})
                     .group("g1", "parallel", {"a", "s"})
                     .group("g2", "parallel", {"s", "b"})
                     .link("@in", "s"),
                 {g2[0], g2[1], g1[0], g1[1]},
                 {box("g2", "并联设备组", {136, 72, 1330, 258}, 150, 1452, g2),
                  box("g1", "并联设备组", {136, 348, 1330, 258}, 150, 1452, g1)},
                 {{"e_0", {{120, 201}, {150, 201}}}}});
  }
  return r;
}

TEST(LayoutProcess, WorkedExamples) {
  for (const ProcessRow& row : process_rows()) {
    SCOPED_TRACE(row.name);
    const ql::ScreenLayout l = ql::layout_process(row.screen);
    EXPECT_EQ(l.archetype, "process");
    EXPECT_EQ(l.stage, (ql::Stage{1508, 652}));
    EXPECT_TRUE(l.zones.empty());
    EXPECT_TRUE(l.busbars.empty());
    EXPECT_EQ(l.fallback_note, "");
    EXPECT_EQ(l.geometry, ql::GeometryCheck{});
    EXPECT_EQ(placer_sketch::placed(l), row.nodes);
    EXPECT_EQ(l.groups, row.groups);
    if (row.edges.empty()) {
      EXPECT_TRUE(l.edges.empty());
    }
    // points_of gives an empty polyline for an unknown id, so an expected edge that was not drawn
    // fails here.
    for (const auto& [id, points] : row.edges) EXPECT_EQ(placer_sketch::points_of(l, id), points) << id;
  }
}

TEST(LayoutProcess, EmptyScreenRoutesNothing) {
  // Each link names a unit the screen does not hold, so neither a stub nor a terminal may appear.
  const ql::ScreenLayout l = ql::layout_process(Sketch({}).link("@feed", "u").link("a", "@out"));
  EXPECT_TRUE(l.nodes.empty());
  EXPECT_TRUE(l.groups.empty());
  EXPECT_TRUE(l.edges.empty());
  EXPECT_TRUE(l.terminals.empty());
}

TEST(LayoutProcess, NodesCarryTheLaterUnitOfAnId) {
  Sketch s({"a", "a"});
  // Sketch::unit returns the last match, so the name and the point go to units[1] alone. Without
  // that difference the final comparison could not tell which unit the node carries.
  s.unit("a").name = "后者";
  s.unit("a").points.push_back({});
  const ql::ScreenLayout l = ql::layout_process(s);
  ASSERT_EQ(l.nodes.size(), 1U);
  EXPECT_EQ(l.nodes[0].unit, static_cast<const quarn_core::screen::Screen&>(s).units[1]);
}

}  // namespace
