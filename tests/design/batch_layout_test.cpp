/*
 * Checks the batch drawing against worked coordinates. Without CIP units it must equal the process
 * drawing apart from its styles and two header bars; with them, the process part is squeezed into
 * a band above a lane that holds the CIP cards. Expected cards come from the small helpers below
 * and are compared with what placed() reads from the layout. The last test runs the squeeze alone
 * on a hand-made layout, so that the mapping and its minimum heights can be seen apart from the
 * placing.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "design/layout/batch_layout.hpp"
#include "design/layout/compute_layout.hpp"
#include "design/layout/process_layout.hpp"
#include "placer_sketch.hpp"

namespace {

namespace ql = quarn_design::layout;
using placer_sketch::Pair;
using placer_sketch::placed;
using placer_sketch::Placed;
using placer_sketch::Sketch;

// Both bars are level at y; the tests expect 56 without CIP units and 72 with them.
std::vector<ql::LayoutBusbar> headers(double y) {
  return {{"util_steam", "公用工程母管 · 蒸汽 / 灭菌", "utility_header", "#f97316", 42, y, 738.92, y},
          {"util_cool", "公用工程母管 · 冷却水 / 压空", "utility_header", "#38bdf8", 769.08, y, 1466, y}};
}
Placed unit(std::string id, double x, double y, double w, double h) {
  return {std::move(id), "batch_unit", {x, y, w, h}};
}
// The lane spans y 460 to 614, so CIP cards at y 500 with height 104 end inside it, at 604.
ql::LayoutZone lane(std::uint64_t count) {
  return {"zone_cip", "CIP 在线清洗与公用辅路", {34, 460, 1440, 154}, count};
}

TEST(LayoutBatch, WithoutCipUnitsIsTheRestyledProcessDrawing) {
  Sketch s({"a", "p1", "p2", "b"});
  s.group("g", "parallel", {"p1", "p2"}).link("a", "p1").link("p2", "b");
  const ql::ScreenLayout process = ql::layout_process(s);
  const ql::ScreenLayout l = ql::layout_batch(s);
  EXPECT_EQ(l.archetype, "batch");
  EXPECT_TRUE(l.zones.empty());
  EXPECT_EQ(l.busbars, headers(56));
  EXPECT_EQ(l.groups, process.groups);
  EXPECT_EQ(l.edges, process.edges);
  ASSERT_EQ(l.nodes.size(), process.nodes.size());
  for (std::size_t i = 0; i < l.nodes.size(); ++i) {
    EXPECT_EQ(l.nodes[i].rect, process.nodes[i].rect);
    // A parallel_row keeps its style; every other style must have become batch_unit.
    EXPECT_EQ(l.nodes[i].style, process.nodes[i].style == "parallel_row" ? "parallel_row" : "batch_unit");
  }
}

TEST(LayoutBatch, CipUnitsMoveToTheirLane) {
  struct Row {
    const char* name;
    Sketch screen;
    std::vector<Placed> nodes;
    std::size_t edges = 0;
  };
  std::vector<Row> rows;
  // The process card (641, 223, 226, 232) squeezed; the link to the CIP unit draws nothing.
  rows.push_back({"one CIP unit: the card width held at 320",
                  std::move(Sketch({"a", "c"}).role("c", "cip").link("a", "c")),
                  {unit("a", 641, 198.7, 226, 148.6), unit("c", 594, 500, 320, 104)}});
  rows.push_back({"zone cip with another role is CIP; a unit sharing its id goes with it",
                  std::move(Sketch({"c", "a", "c"}).role("c", "pump").zone("c", "cip").link("a", "c").link("a", "a")),
                  {unit("a", 641, 198.7, 226, 148.6), unit("c", 423, 500, 320, 104), unit("c", 765, 500, 320, 104)},
                  1});
  {
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) ids.push_back("c" + std::to_string(i));
    Sketch s(ids);
    for (const std::string& id : ids) s.role(id, "cip");
    std::vector<Placed> cards;
    // The step is 180 plus a gap of 22. Eight cards take 8 * 180 + 7 * 22 = 1594 and are centred
    // on x 754, so the first starts at 754 - 797 = -43.
    for (int i = 0; i < 8; ++i) cards.push_back(unit(ids[static_cast<std::size_t>(i)], -43 + i * 202, 500, 180, 104));
    rows.push_back({"eight CIP units: width raised to 180, the row not clamped", std::move(s), cards});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ql::ScreenLayout l = ql::layout_batch(row.screen);
    EXPECT_EQ(placed(l), row.nodes);
    // A first node at y 500 means that the row holds CIP cards only; otherwise one node, the
    // squeezed process card, is not counted.
    const std::size_t cip = row.nodes.size() - (row.nodes.front().rect.y == 500 ? 0 : 1);
    EXPECT_EQ(l.zones, std::vector<ql::LayoutZone>{lane(cip)});
    EXPECT_EQ(l.busbars, headers(72));
    EXPECT_EQ(l.edges.size(), row.edges);
  }

  Sketch eight({});
  for (int i = 0; i < 8; ++i) eight.add_unit("c" + std::to_string(i)).role("c" + std::to_string(i), "cip");
  eight.archetype("batch");
  // The entry point adds the geometry check. The stage is 1508 wide, while the cards run from -43
  // to 1551.
  const ql::ScreenLayout checked = ql::compute_layout(eight);
  EXPECT_EQ(checked.geometry.errors.size(), 2u);  // the first and last cards
}

TEST(LayoutBatch, SqueezeMapsTheProcessBandUpwards) {
  ql::ScreenLayout l;
  l.nodes.push_back({.id = "tall", .unit = {}, .style = "batch_unit", .rect = {10, 72, 200, 534}});
  l.nodes.push_back({.id = "low", .unit = {}, .style = "batch_unit", .rect = {10, 606, 200, 90}});
  l.groups.push_back({.id = "g", .kind = "parallel", .note = "", .rect = {300, 100, 400, 150},
                      .in_header_x = 314, .out_header_x = 686,
                      .members = {{"m", {334, 138, 332, 100}}}});
  l.edges.push_back({});
  l.edges[0].points_xy = {{5, 72}, {5, 606}};
  l.terminals.push_back({.id = "t", .side = "in", .label = "", .x = 3, .y = 339, .color = ""});
  ql::squeeze_over_cip_lane(l);

  // y 72 maps to 102 and y 606 to 444, a factor of 342 / 534 = 0.6404; x and width stay as they
  // are.
  EXPECT_EQ(l.nodes[0].rect, (ql::Rect{10, 102, 200, 342}));
  EXPECT_EQ(l.nodes[1].rect, (ql::Rect{10, 444, 200, 66}));  // 57.6 raised
  EXPECT_EQ(l.groups[0].rect, (ql::Rect{300, 119.9, 400, 120}));  // 96.1 raised
  EXPECT_EQ(l.groups[0].in_header_x, 314);
  // The y is 102 + (138 - 72) * 0.6404 = 144.3. The height of 64 is raised to 66, the same minimum
  // as for nodes.
  EXPECT_EQ(l.groups[0].members[0].rect, (ql::Rect{334, 144.3, 332, 66}));
  EXPECT_EQ(l.edges[0].points_xy, (std::vector<Pair>{{5, 102}, {5, 444}}));
  EXPECT_EQ(l.terminals[0].y, 273);
  EXPECT_EQ(l.terminals[0].x, 3);
}

}  // namespace
