/*
 * Checks the electrical drawing: units stand in columns under bus bars, parallel groups become
 * boxes of rows, and auxiliary units go to a lane at the bottom. The worked examples are built by
 * rows() and compared with the layout in one loop, covering cards, bars, groups and edges
 * together. Two further tests cover the wording of bus labels and the placing of auxiliary cards
 * when their lane gets crowded. The placer is called directly, so no geometry check has run on
 * these layouts.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "design/layout/electrical_layout.hpp"
#include "placer_sketch.hpp"

namespace {

namespace ql = quarn_design::layout;
using placer_sketch::Pair;
using placer_sketch::Placed;
using placer_sketch::Sketch;
using Points = std::vector<Pair>;

Placed card(std::string id, double x, double y, double w, double h) {
  return {std::move(id), "electrical_node", {x, y, w, h}};
}
Placed row(std::string id, double x, double y, double w, double h) {
  return {std::move(id), "parallel_row", {x, y, w, h}};
}
// Auxiliary cards share one lane and one size, from y 442 to 620; they differ only in x.
Placed aux(std::string id, double x) { return card(std::move(id), x, 442, 216, 178); }
ql::LayoutBusbar bus(int b, std::string label, std::string color, double x1, double x2) {
  return {.id = "bus_" + std::to_string(b),
          .label = std::move(label),
          .kind = "electrical_bus",
          .color = std::move(color),
          .x1 = x1,
          .y1 = 74,
          .x2 = x2,
          .y2 = 74};
}

// A at 10 kV, B a breaker without a voltage, C at 0.4 kV, in lanes 0, 1, 2.
Sketch abc() { return Sketch({"A", "B", "C"}).order("A", 1).order("B", 2).order("C", 3).voltage("A", 10).kind("B", "breaker").voltage("C", 0.4); }

// Units u1..un in lanes 0..n-1; a voltage of 0 in `kv` leaves the unit without one.
Sketch kv_columns(const std::vector<double>& kv) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kv.size(); ++i) ids.push_back("u" + std::to_string(i + 1));
  Sketch s(ids);
  for (std::size_t i = 0; i < kv.size(); ++i) {
    s.order(ids[i], static_cast<int>(i) + 1);
    // Having no voltage differs from a voltage of 0: the first gives the main bus label, the
    // second the DC label, as the label test shows.
    if (kv[i] != 0) s.voltage(ids[i], kv[i]);
  }
  return s;
}

// Groups and edges left empty mean that the layout must have none.
struct Row {
  const char* name;
  Sketch screen;
  std::vector<Placed> nodes;
  std::vector<ql::LayoutBusbar> bars;
  std::vector<ql::LayoutGroup> groups = {};
  std::vector<std::pair<std::string, Points>> edges = {};
};

std::vector<Row> rows() {
  // The columns share 1432 from x 38 on, with gaps of 68. That leaves 1296 / 2.96 = 437.8 for a
  // column of weight 1 and 420.3 for the breaker's at 0.96. Cards are centred on their column, A
  // at 38 + 218.9 - 106 = 150.9, and on y 352.
  const std::vector<Placed> abc_cards{card("A", 150.9, 242, 212, 220), card("B", 660, 253, 188, 198),
                                      card("C", 1145.1, 242, 212, 220)};
  // A bar stops 8 short of the column's edges: 38 + 8 = 46 and 38 + 437.8 - 8 = 467.8.
  const std::vector<ql::LayoutBusbar> abc_bars{bus(0, "10 kV 交流母线", "#22c55e", 46, 467.8),
                                               bus(1, "一次主母线", "#f43f5e", 551.8, 956.2),
                                               bus(2, "0.4 kV 交流母线", "#38bdf8", 1040.2, 1462)};
  std::vector<Row> r;
  r.push_back({"no units", Sketch({}), {}, {}});
  r.push_back({"A, breaker B, C: a narrower breaker column, one bar per voltage", abc(), abc_cards, abc_bars});
  {
    // The lane moves the card centres up by 88, from y 352 to 264. The return link leaves D at its
    // bottom, 620, and ends at C's bottom, 374. Both cards are centred on x 1251.1, so its
    // sideways leg has no length and the point at 582 appears twice.
    r.push_back({"auxiliary D under its feeder C lifts the columns",
                 Sketch({"A", "B", "C", "D"})
                     .order("A", 1).order("B", 2).order("C", 3)
                     .voltage("A", 10).kind("B", "breaker").voltage("C", 0.4)
                     .role("D", "aux")
                     .link("C", "D")
                     .link("D", "C", "return"),
                 {card("A", 150.9, 154, 212, 220), card("B", 660, 165, 188, 198), card("C", 1145.1, 154, 212, 220),
                  aux("D", 1143.1)},
                 abc_bars,
                 {},
                 {{"e_0", {{1251.1, 374}, {1251.1, 442}}},
                  {"e_1", {{1251.1, 620}, {1251.1, 582}, {1251.1, 582}, {1251.1, 374}}}}});
  }
  // No link leads to D, so it is centred on 754, the middle of 38 to 1470: 754 - 108 = 646.
  r.push_back({"an unfed auxiliary unit alone is centred on the usable width",
               Sketch({"A", "D"}).role("D", "aux"),
               {card("A", 648, 154, 212, 220), aux("D", 646)},
               {bus(0, "一次主母线", "#f43f5e", 46, 1462)}});
  // Five columns are (1432 - 4 * 68) / 5 = 232 wide. A shared bar also spans the gap between its
  // columns, so the first runs from 46 to 562. Units without a voltage form a run of their own and
  // do not join the 10 kV bar beside them.
  r.push_back({"10, 10, none, none, 0.4: neighbours at one voltage share a bar",
               kv_columns({10, 10, 0, 0, 0.4}),
               {card("u1", 48, 242, 212, 220), card("u2", 348, 242, 212, 220), card("u3", 648, 242, 212, 220),
                card("u4", 948, 242, 212, 220), card("u5", 1248, 242, 212, 220)},
               {bus(0, "10 kV 交流母线", "#22c55e", 46, 562), bus(1, "一次主母线", "#f43f5e", 646, 1162),
                bus(2, "0.4 kV 交流母线", "#38bdf8", 1246, 1462)}});
  // A bar covers a run of neighbouring columns, so the second 35 kV column gets its own bar with
  // the same label and colour.
  r.push_back({"35, 10, 35: equal voltages apart do not merge",
               kv_columns({35, 10, 35}),
               {card("u1", 148, 242, 212, 220), card("u2", 648, 242, 212, 220), card("u3", 1148, 242, 212, 220)},
               {bus(0, "35 kV 交流母线", "#f59e0b", 46, 462), bus(1, "10 kV 交流母线", "#22c55e", 546, 962),
                bus(2, "35 kV 交流母线", "#f59e0b", 1046, 1462)}});
  // Without weight 0.96 for the breaker's column both columns are 682 wide.
  r.push_back({"a breaker sharing its column gets the breaker card, the column full weight",
               Sketch({"a", "b", "c"}).order("a", 1).order("b", 1).order("c", 2).kind("a", "breaker"),
               {card("a", 285, 126, 188, 198), card("b", 273, 369, 212, 220), card("c", 1023, 242, 212, 220)},
               {bus(0, "一次主母线", "#f43f5e", 46, 1462)}});
  {
    // Three rows of 112 with gaps of 10 take 356. With 34 above and 12 below, the box is 402 high
    // and is centred on y 352, so it starts at 151 and its first row at 185.
    const std::vector<Placed> members{row("p1", 64, 185, 1380, 112), row("p2", 64, 307, 1380, 112),
                                      row("p3", 64, 429, 1380, 112)};
    // The headers stand 12 inside the box: 38 + 12 = 50 and 1470 - 12 = 1458.
    ql::LayoutGroup g{.id = "g", .kind = "parallel", .note = "并联集电回线", .rect = {38, 151, 1432, 402},
                      .in_header_x = 50, .out_header_x = 1458, .members = {}};
    for (const Placed& m : members) g.members.push_back({m.id, m.rect});
    // p1 has no voltage, so p2's 10 labels the bar for the whole box and p3's 35 is passed over.
    r.push_back({"a box's voltage is that of its first member that has one",
                 Sketch({"p1", "p2", "p3"}).voltage("p2", 10).voltage("p3", 35).group("g", "parallel", {"p1", "p2", "p3"}),
                 members,
                 {bus(0, "10 kV 交流母线", "#22c55e", 46, 1462)},
                 {g}});
  }
  {
    // With the auxiliary lane the usable height would be 316 and the box higher up.
    const std::vector<Placed> members{row("p1", 64, 246, 1380, 112), row("p2", 64, 368, 1380, 112)};
    ql::LayoutGroup g{.id = "g", .kind = "parallel", .note = "", .rect = {38, 212, 1432, 280},
                      .in_header_x = 50, .out_header_x = 1458, .members = {}};
    for (const Placed& m : members) g.members.push_back({m.id, m.rect});
    // Group membership outranks the role: p1 stays a row of the box and no lane is reserved, so
    // the box is still centred on y 352.
    r.push_back({"role aux inside a parallel group is a box row",
                 Sketch({"p1", "p2"}).role("p1", "aux").group("g", "parallel", {"p1", "p2"}, ""),
                 members,
                 {bus(0, "一次主母线", "#f43f5e", 46, 1462)},
                 {g}});
  }
  // The role must match exactly, in case and blanks. Both units stay in the main column, centred
  // on y 225 and 479; the middle of these, 352, shows that no lane was reserved.
  r.push_back({"roles \"AUX\" and \" aux\" are not auxiliary",
               Sketch({"x", "y"}).role("x", "AUX").role("y", " aux"),
               {card("x", 648, 115, 212, 220), card("y", 648, 369, 212, 220)},
               {bus(0, "一次主母线", "#f43f5e", 46, 1462)}});
  return r;
}

TEST(LayoutElectrical, WorkedExamples) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const ql::ScreenLayout l = ql::layout_electrical(row.screen);
    EXPECT_EQ(l.archetype, "electrical");
    EXPECT_EQ(l.stage, (ql::Stage{1508, 652}));
    EXPECT_TRUE(l.zones.empty());
    EXPECT_EQ(l.fallback_note, "");
    EXPECT_EQ(l.geometry, ql::GeometryCheck{});
    EXPECT_EQ(placer_sketch::placed(l), row.nodes);
    EXPECT_EQ(l.busbars, row.bars);
    EXPECT_EQ(l.groups, row.groups);
    if (row.edges.empty()) {
      EXPECT_TRUE(l.edges.empty());
    }
    for (const auto& [id, points] : row.edges) EXPECT_EQ(placer_sketch::points_of(l, id), points) << id;
  }
}

TEST(LayoutElectrical, BusLabels) {
  // Near-whole values lose the decimal, others are rounded to one place. As a double, 10.05 lies
  // slightly more than 0.05 above 10, so it is not taken as whole. 0.01 is already low enough for
  // the DC label.
  const struct {
    double kv;
    const char* label;
  } cases[] = {
      {6.3, "6.3 kV 交流母线"},
      {10.04, "10 kV 交流母线"},  // within 0.05 of a whole number
      {10.05, "10.1 kV 交流母线"},
      {110, "110 kV 交流母线"},
      // An exact binary tie keeps the even digit.
      {0.25, "0.2 kV 交流母线"},
      {0.01, "直流侧 DC"},
      {0, "直流侧 DC"},
      {-1, "直流侧 DC"},
  };
  for (const auto& c : cases) {
    const ql::ScreenLayout l = ql::layout_electrical(Sketch({"u"}).voltage("u", c.kv));
    ASSERT_EQ(l.busbars.size(), 1U) << c.kv;
    EXPECT_EQ(l.busbars[0].label, c.label) << c.kv;
  }
}

// Cards that find no place further right step left one spacing at a time,
// and stay at the right limit when the row is full; the placement ends.
TEST(LayoutElectricalAuxLane, PlacementEnds) {
  // The sketch is taken by value, so each case extends its own copy. All the added units hang on
  // one feeder and therefore compete for the same place in the lane.
  const auto fed_by = [](Sketch s, const std::string& feeder, int count) {
    for (int i = 0; i < count; ++i) {
      const std::string id = "d" + std::to_string(i + 1);
      s.add_unit(id).role(id, "aux").link(feeder, id);
    }
    return s;
  };
  // The prefix d picks out the auxiliary cards; the other units here are named A, B, C or u1 to
  // u6.
  const auto aux_x = [](const ql::ScreenLayout& l) {
    std::vector<double> xs;
    for (const ql::LayoutNode& n : l.nodes)
      if (n.id.starts_with('d')) xs.push_back(n.rect.x);
    return xs;
  };
  // The limit 1254 keeps a card of 216 within 1470. Under A the second card moves right by 216 +
  // 22 = 238. Under C, 1143.1 + 238 is past the limit, so cards step left by 216 + 18 = 234
  // instead. A sixth would reach 207.1 - 234 = -26.9, left of the usable 38, and stays at 1254,
  // where it overlaps the first.
  const struct {
    const char* name;
    Sketch screen;
    std::vector<double> xs;
  } cases[] = {
      {"pushed right as before", fed_by(abc(), "A", 2), {148.9, 386.9}},
      {"four under C", fed_by(abc(), "C", 4), {1143.1, 909.1, 675.1, 441.1}},
      {"six under C: no free place for the last", fed_by(abc(), "C", 6), {1143.1, 909.1, 675.1, 441.1, 207.1, 1254}},
      // The sixth column's centre is 1379, right of the limit 1254.
      {"two under a feeder right of the limit", fed_by(kv_columns({1, 1, 1, 1, 1, 1}), "u6", 2), {1254, 1020}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(aux_x(ql::layout_electrical(c.screen)), c.xs);
  }
}

}  // namespace
