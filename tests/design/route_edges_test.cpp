/*
 * Checks route_edges and path_hits_box against polylines worked out for small sets of boxes. Each
 * routing row gives boxes, links and, where needed, aliases; anchors_of turns the boxes into the
 * anchor map, and the returned edges and terminals are compared whole. Expected edges are built
 * from the same link objects as the input, so a row mostly spells out ids and points. A second
 * table covers when a path counts as crossing a box.
 */
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/write.hpp"
#include "core/screen/link.hpp"
#include "design/layout/route_edges.hpp"

namespace quarn_design::layout {

// Readable failures: both lists in their JSON form.
void PrintTo(const RoutedEdges& r, std::ostream* os) {
  *os << "edges " << quarn_core::record::to_compact(r.edges) << " terminals "
      << quarn_core::record::to_compact(r.terminals);
}

}  // namespace quarn_design::layout

namespace {

namespace ql = quarn_design::layout;
namespace qs = quarn_core::screen;
using quarn_core::record::Pair;
using Points = std::vector<Pair>;

// The colour expected on terminals, and on edges whose link is given neither a medium nor a
// voltage.
constexpr const char* kMaterial = "#60a5fa";

struct Box {
  std::string id;
  ql::Rect rect;
};

ql::AnchorMap anchors_of(const std::vector<Box>& boxes) {
  ql::AnchorMap m;
  for (const Box& b : boxes) m.put(b.id, b.rect);
  return m;
}

// Fields not named here keep the defaults of qs::Link; a row that needs a direction, medium,
// voltage or points sets them afterwards.
qs::Link link(std::string from, std::string to, std::string kind = "flow", std::string label = {}) {
  qs::Link l;
  l.from = std::move(from);
  l.to = std::move(to);
  l.kind = std::move(kind);
  l.label = std::move(label);
  return l;
}

// Copies what an edge takes over from its link, so only the id, the points and a special colour
// are written by hand. bidirectional starts false, and the one row that expects true sets it
// itself.
ql::LayoutEdge edge(std::string id, const qs::Link& l, Points points, std::string color = kMaterial) {
  return {.id = std::move(id),
          .from = l.from,
          .to = l.to,
          .medium = l.medium,
          .kind = l.kind,
          .color = std::move(color),
          .label = l.label,
          .bidirectional = false,
          .voltage_kv = l.voltage_kv,
          .points_xy = std::move(points),
          .data_points = l.points};
}

// An edge to or from an outside end carries no label of its own, because the terminal's badge
// shows it.
ql::LayoutEdge stub(std::string id, const qs::Link& l, Points points) {
  ql::LayoutEdge e = edge(std::move(id), l, std::move(points));
  e.label.clear();
  return e;
}

ql::LayoutTerminal terminal(std::string id, std::string side, std::string label, double x, double y) {
  return {.id = std::move(id), .side = std::move(side), .label = std::move(label), .x = x, .y = y, .color = kMaterial};
}

// Source a: left 100, right 300, cx 200, top 100, bottom 200, cy 150.
const Box kA{"a", {100, 100, 200, 100}};

// want holds edges and terminals in the order they are returned. Most rows leave aliases empty, so
// each unit routes to its own box.
struct EdgeRow {
  const char* name;
  std::vector<Box> boxes;
  std::vector<qs::Link> links;
  ql::RoutedEdges want;
  ql::AliasMap aliases = {};
};

std::vector<EdgeRow> edge_rows() {
  const qs::Link feed = link("@feed", "u");
  const qs::Link feed_named = link("@feed", "u", "flow", "原水");
  const qs::Link out = link("u", "@out");
  const qs::Link ab = link("a", "b");
  std::vector<EdgeRow> r;

  // The stub starts 30 left of the card, at 200 - 30 = 170, and the badge sits 54 further left, at
  // 116. The link has no label, so the badge takes the default one.
  r.push_back({"inbound terminal left of the card",
               {{"u", {200, 100, 200, 100}}},
               {feed},
               {{stub("e_0", feed, {{170, 150}, {200, 150}})}, {terminal("term_in_0", "in", "进料", 116, 150)}}});
  // The stub would start at 60 - 30 = 30 but is held at 72, so here it runs leftwards to the card,
  // and the badge lands at 72 - 54 = 18. The centre height 150.05 is rounded to 150.1.
  r.push_back({"inbound terminal held at the floor, the link's label on the badge only",
               {{"u", {60, 100.05, 200, 100}}},
               {feed_named},
               {{stub("e_0", feed_named, {{72, 150.1}, {60, 150.1}})},
                {terminal("term_in_0", "in", "原水", 18, 150.1)}}});
  // The stub is 56 long, from 1000 to 1056, and the badge follows 2 further on.
  r.push_back({"outbound terminal",
               {{"u", {800, 100, 200, 100}}},
               {out},
               {{stub("e_0", out, {{1000, 150}, {1056, 150}})}, {terminal("term_out_0", "out", "出料", 1058, 150)}}});
  // 1450 + 56 = 1506 would pass the limit, so the stub stops at 1454 and the badge still sits 2
  // beyond it.
  r.push_back({"outbound terminal held at the ceiling",
               {{"u", {1250, 100, 200, 100}}},
               {out},
               {{stub("e_0", out, {{1450, 150}, {1454, 150}})}, {terminal("term_out_0", "out", "出料", 1456, 150)}}});
  {
    // An edge id is the link's position in the input, not a count of drawn edges: four undrawn
    // links come first, so the fifth is e_4.
    const qs::Link both = link("@a", "@b");
    const qs::Link unplaced = link("@a", "ghost");
    const qs::Link away = link("ghost", "@b");
    const qs::Link dangling = link("a", "ghost");
    r.push_back({"links that cannot be drawn still count for the ids",
                 {kA, {"b", {500, 100, 200, 100}}},
                 {both, unplaced, away, dangling, ab},
                 {{edge("e_4", ab, {{300, 150}, {500, 150}})}, {}}});
  }
  {
    const qs::Link r0 = link("a", "b", "return");
    const qs::Link r1 = link("a", "b", "recycle");
    const qs::Link missing = link("a", "ghost", "return");
    const qs::Link r2 = link("b", "a", "bypass");
    const qs::Link r3 = link("a", "b", "return");
    // Return, recycle and bypass links leave the source's bottom, cross in a lane and come up into
    // the target's bottom. The lanes lie at 582 and 582 + 28 = 610; another 28 would give 638, but
    // the lane is held at 634, where later links share it.
    r.push_back({"return lanes step down to the last and stay there",
                 {kA, {"b", {600, 100, 200, 100}}},
                 {r0, r1, missing, r2, r3},
                 {{edge("e_0", r0, {{200, 200}, {200, 582}, {700, 582}, {700, 200}}),
                   edge("e_1", r1, {{200, 200}, {200, 610}, {700, 610}, {700, 200}}),
                   edge("e_3", r2, {{700, 200}, {700, 634}, {200, 634}, {200, 200}}),
                   edge("e_4", r3, {{200, 200}, {200, 634}, {700, 634}, {700, 200}})},
                  {}}});
  }
  // The small offset is absorbed by a slightly slanted line, 150 to 155, instead of an elbow.
  r.push_back({"to the right, centres 5 apart: straight",
               {kA, {"b", {400, 105, 200, 100}}},
               {ab},
               {{edge("e_0", ab, {{300, 150}, {400, 155}})}, {}}});
  // The vertical leg stands halfway between the source's right side and the target's left: (300 +
  // 401) / 2 = 350.5.
  r.push_back({"to the right, centres 6 apart: elbow at the rounded middle",
               {kA, {"b", {401, 106, 200, 100}}},
               {ab},
               {{edge("e_0", ab, {{300, 150}, {350.5, 150}, {350.5, 156}, {401, 156}})}, {}}});
  // The target's left side, 292, is exactly 8 short of the source's right side at 300 and still
  // counts as to the right. The elbow then steps back to (300 + 292) / 2 = 296.
  r.push_back({"to the right within the 8 px slack",
               {kA, {"b", {292, 300, 200, 100}}},
               {ab},
               {{edge("e_0", ab, {{300, 150}, {296, 150}, {296, 350}, {292, 350}})}, {}}});
  // Target b: left 500, cx 600, top 300, cy 350; the elbow's vertical leg runs at x 400.
  r.push_back({"a box on the elbow's leg: the corner path into the target's top",
               {kA, {"b", {500, 300, 200, 100}}, {"o", {380, 220, 40, 60}}},
               {ab},
               {{edge("e_0", ab, {{300, 150}, {600, 150}, {600, 300}})}, {}}});
  // The elbow's leg at x 400 would run from 350 up to 100 and cross o, which spans 200 to 260. The
  // corner path therefore turns at x 600 and ends on the target's bottom, 50 + 100 = 150.
  r.push_back({"a target above: the corner path enters from below",
               {{"a", {100, 300, 200, 100}}, {"b", {500, 50, 200, 100}}, {"o", {380, 200, 40, 60}}},
               {ab},
               {{edge("e_0", ab, {{300, 350}, {600, 350}, {600, 150}})}, {}}});
  // o2 spans y 130 to 170, so it lies on the corner path's first leg at y 150. With no clear
  // choice left, the line goes through o.
  r.push_back({"boxes on both paths: the elbow is kept",
               {kA, {"b", {500, 300, 200, 100}}, {"o", {380, 220, 40, 60}}, {"o2", {540, 130, 40, 40}}},
               {ab},
               {{edge("e_0", ab, {{300, 150}, {400, 150}, {400, 350}, {500, 350}})}, {}}});
  r.push_back({"a box only on the corner path: the elbow is clear",
               {kA, {"b", {500, 300, 200, 100}}, {"o2", {540, 130, 40, 40}}},
               {ab},
               {{edge("e_0", ab, {{300, 150}, {400, 150}, {400, 350}, {500, 350}})}, {}}});
  // Centres 9 apart still count as one row, so the line runs straight from the source's left side
  // to the target's right side.
  r.push_back({"to the left in the same row",
               {{"a", {600, 100, 200, 100}}, {"b", {100, 109, 200, 100}}},
               {ab},
               {{edge("e_0", ab, {{600, 150}, {300, 159}})}, {}}});
  // The line leaves the source's bottom at 200 and enters the target's top at 110, crossing at
  // (200 + 110) / 2 = 155, even though the boxes overlap in height.
  r.push_back({"to the left, rows 10 apart: the mid-height path",
               {{"a", {600, 100, 200, 100}}, {"b", {100, 110, 200, 100}}},
               {ab},
               {{edge("e_0", ab, {{700, 200}, {700, 155}, {200, 155}, {200, 110}})}, {}}});
  r.push_back({"below, centres 3.9 apart: straight down",
               {kA, {"b", {103.9, 300, 200, 100}}},
               {ab},
               {{edge("e_0", ab, {{200, 200}, {203.9, 300}})}, {}}});
  // The crossing height is halfway between the source's bottom and the target's top: (200 + 300) /
  // 2 = 250.
  r.push_back({"below, centres 4 apart: through the middle height",
               {kA, {"b", {104, 300, 200, 100}}},
               {ab},
               {{edge("e_0", ab, {{200, 200}, {200, 250}, {204, 250}, {204, 300}})}, {}}});
  // The line still goes from bottom to top, though the target is higher: (400 + 50) / 2 = 225.
  r.push_back({"above and to the left: the mid-height path",
               {{"a", {600, 300, 200, 100}}, {"b", {100, 50, 200, 100}}},
               {ab},
               {{edge("e_0", ab, {{700, 400}, {700, 225}, {200, 225}, {200, 50}})}, {}}});
  {
    const qs::Link in = link("@in", "p1");
    const qs::Link member = link("p1", "q");
    // p1 has an anchor of its own at 900, yet the alias sends both lines to g, whose mid-height is
    // 100 + 150 = 250. The edges still name p1 as their end.
    r.push_back({"members route to their group's box and keep their own ids",
                 {{"g", {100, 100, 200, 300}}, {"q", {500, 200, 200, 100}}, {"p1", {900, 500, 100, 100}}},
                 {in, member},
                 {{stub("e_0", in, {{72, 250}, {100, 250}}), edge("e_1", member, {{300, 250}, {500, 250}})},
                  {terminal("term_in_0", "in", "进料", 18, 250)}},
                 {{"p1", "g"}}});
  }
  {
    // The direction is matched by exact spelling, so the capital B leaves this edge one-way.
    qs::Link capital = link("a", "b");
    capital.direction = "Bidirectional";
    qs::Link both_ways = link("a", "b", "flow", "双向");
    both_ways.direction = "bidirectional";
    qs::Link powered = link("a", "b");
    powered.medium = "water";
    // A voltage outranks the medium for the colour: this link also carries water, but its edge
    // does not get the water colour of e_3.
    powered.voltage_kv = 10;
    qs::Link watered = link("a", "b");
    watered.medium = "water";
    qs::PointDef p;
    p.id = "flow-1";
    p.label = "流量";
    watered.points.push_back(p);
    ql::LayoutEdge e1 = edge("e_1", both_ways, {{300, 150}, {500, 150}});
    e1.bidirectional = true;
    r.push_back({"direction, colour and the link's own points",
                 {kA, {"b", {500, 100, 200, 100}}},
                 {capital, both_ways, powered, watered},
                 {{edge("e_0", capital, {{300, 150}, {500, 150}}), e1,
                   edge("e_2", powered, {{300, 150}, {500, 150}}, "#22c55e"),
                   edge("e_3", watered, {{300, 150}, {500, 150}}, "#38bdf8")},
                  {}}});
  }
  r.push_back({"no anchors, nothing drawn", {}, {feed, out, link("u", "v"), link("u", "v", "return")}, {}});
  return r;
}

TEST(RouteEdges, RulesTerminalsAndIds) {
  // The check is not fatal, so one wrong row does not hide the others; the row's name is added to
  // the message.
  for (const EdgeRow& r : edge_rows())
    EXPECT_EQ(ql::route_edges(r.links, anchors_of(r.boxes), r.aliases), r.want) << r.name;
}

TEST(PathHitsBox, OnlyTheShrunkInteriorOfABoxNotExcludedCounts) {
  // Box b spans x 100..200 and y 100..200.
  const ql::AnchorMap anchors = anchors_of({{"b", {100, 100, 100, 100}}, {"far", {1000, 1000, 10, 10}}});
  // x names no box in the map, so this list excludes nothing that is there. The rows hold spans
  // that do not own their elements, so both arrays must outlive the table.
  const std::string_view none[] = {"x"};
  const std::string_view b_out[] = {"a", "b"};
  // The box counts as shrunk by 1 on each side, and touching the shrunk edge is no hit: a line at
  // y 101 passes, one at 101.5 hits.
  const struct {
    const char* name;
    Points line;
    std::span<const std::string_view> excluded;
    bool hit;
  } rows[] = {
      {"along the top side", {{50, 100}, {250, 100}, {250, 300}}, none, false},
      {"1 px inside the top side", {{50, 101}, {250, 101}, {250, 300}}, none, false},
      {"just past that", {{50, 101.5}, {250, 101.5}, {250, 300}}, none, true},
      {"along the left side", {{100, 50}, {100, 250}, {300, 250}}, none, false},
      {"touching a corner", {{50, 50}, {100, 50}, {100, 100}, {50, 100}}, none, false},
      {"across the interior", {{50, 150}, {250, 150}, {250, 300}}, none, true},
      {"a later segment ending inside", {{50, 300}, {150, 300}, {150, 150}}, none, true},
      {"across an excluded box", {{50, 150}, {250, 150}, {250, 300}}, b_out, false},
  };
  for (const auto& r : rows) EXPECT_EQ(ql::path_hits_box(r.line, anchors, r.excluded), r.hit) << r.name;
}

}  // namespace
