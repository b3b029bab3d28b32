// The fleet and portal drawings: cards in zone grids, in a centred grid, and
// around a hub.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "design/layout/compute_layout.hpp"
#include "design/layout/fleet_layout.hpp"
#include "design/layout/portal_layout.hpp"
#include "placer_sketch.hpp"

namespace {

namespace ql = quarn_design::layout;
using placer_sketch::placed;
using placer_sketch::Placed;
using placer_sketch::Sketch;

ql::LayoutZone zone(std::string id, std::string name, ql::Rect rect, std::uint64_t count) {
  return {std::move(id), std::move(name), rect, count};
}

// zoned() passes the zone id as the prefix, so a zone "a" with 2 units gets a0 and a1.
std::vector<std::string> ids(std::size_t n, const std::string& prefix = "u") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Units are listed zone by zone in the order the zones are declared. Both loops call ids() with
// the same arguments, so the second one marks exactly the units that the first one created.
Sketch zoned(const std::vector<std::pair<std::string, std::size_t>>& zones) {
  std::vector<std::string> all;
  for (const auto& [z, n] : zones)
    for (const std::string& id : ids(n, z)) all.push_back(id);
  Sketch s(all);
  for (const auto& [z, n] : zones) {
    s.add_zone(z, "区 " + z);
    for (const std::string& id : ids(n, z)) s.zone(id, z);
  }
  return s;
}

Placed fleet_card(std::string id, double x, double y, double w, double h) {
  return {std::move(id), "fleet_card", {x, y, w, h}};
}

TEST(LayoutFleet, ZoneColumnsAndCardGrids) {
  struct Row {
    const char* name;
    Sketch screen;
    std::vector<ql::LayoutZone> zones;
    std::vector<Placed> nodes;  // all of them, or the first few when `some`
    bool some = false;
  };
  std::vector<Row> rows;
  // The zone box is drawn even without units, with a count of 0.
  rows.push_back({"empty: one zone of all units", Sketch({}), {zone("z_all", "独立设备单元", {28, 60, 1452, 562}, 0)}, {}});
  // Cards start 16 in and 46 down from the zone's corner, leaving an area 1420 wide and 500 high.
  // With gaps of 14, three columns are (1420 - 28) / 3 = 464 wide and two rows (500 - 14) / 2 =
  // 243 high.
  rows.push_back({"six units: 3 columns, 2 rows",
                  Sketch(ids(6)),
                  {zone("z_all", "独立设备单元", {28, 60, 1452, 562}, 6)},
                  {fleet_card("u0", 44, 106, 464, 243), fleet_card("u1", 522, 106, 464, 243),
                   fleet_card("u2", 1000, 106, 464, 243), fleet_card("u3", 44, 363, 464, 243),
                   fleet_card("u4", 522, 363, 464, 243), fleet_card("u5", 1000, 363, 464, 243)}});
  // The width is (1420 - 14) / 2 = 703, with the second column left empty. A single row could be
  // 500 high, but the card is held at 246.
  rows.push_back({"one unit still reserves two columns",
                  Sketch({"u"}),
                  {zone("z_all", "独立设备单元", {28, 60, 1452, 562}, 1)},
                  {fleet_card("u", 44, 106, 703, 246)}});
  // Zones are 18 apart, so each is (1452 - 36) / 3 = 472 wide. One unit gets one column here,
  // unlike in the row above, and its card takes the full inner width, 472 - 32 = 440.
  rows.push_back({"three zones of one: one column each",
                  zoned({{"a", 1}, {"b", 1}, {"c", 1}}),
                  {zone("a", "区 a", {28, 60, 472, 562}, 1), zone("b", "区 b", {518, 60, 472, 562}, 1),
                   zone("c", "区 c", {1008, 60, 472, 562}, 1)},
                  {fleet_card("a0", 44, 106, 440, 246), fleet_card("b0", 534, 106, 440, 246),
                   fleet_card("c0", 1024, 106, 440, 246)}});
  // The shares are the column counts: 1452 - 18 = 1434 splits into 573.6 and 860.4. Seven units
  // take three columns and three rows, each (500 - 28) / 3 = 157.3 high. Six of the nine cards are
  // listed.
  rows.push_back({"two zones of 2 and 7: shares 2 : 3",
                  zoned({{"a", 2}, {"b", 7}}),
                  {zone("a", "区 a", {28, 60, 573.6, 562}, 2), zone("b", "区 b", {619.6, 60, 860.4, 562}, 7)},
                  {fleet_card("a0", 44, 106, 263.8, 246), fleet_card("a1", 321.8, 106, 263.8, 246),
                   fleet_card("b0", 635.6, 106, 266.8, 157.3), fleet_card("b1", 916.4, 106, 266.8, 157.3),
                   fleet_card("b2", 1197.2, 106, 266.8, 157.3), fleet_card("b3", 635.6, 277.3, 266.8, 157.3)},
                  true});
  {
    // A zone without units and a second zone of the same id draw nothing;
    // unknown and missing zones go last, to z_other.
    Sketch s({"x", "a", "y"});
    s.zone("x", "nope").zone("a", "A");
    s.add_zone("E", "空区").add_zone("A", "甲").add_zone("A", "重复");
    s.link("a", "x").link("@in", "a");
    // x names a zone that is not declared and y names none. Both zones use two columns, so they
    // are equally wide, 1434 / 2 = 717, although one holds one unit and the other two.
    rows.push_back({"unknown and missing zones land in z_other, last",
                    std::move(s),
                    {zone("A", "甲", {28, 60, 717, 562}, 1), zone("z_other", "其他独立单元", {763, 60, 717, 562}, 2)},
                    {fleet_card("a", 44, 106, 335.5, 246), fleet_card("x", 779, 106, 335.5, 246),
                     fleet_card("y", 1128.5, 106, 335.5, 246)}});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ql::ScreenLayout l = ql::layout_fleet(row.screen);
    EXPECT_EQ(l.archetype, "fleet");
    EXPECT_EQ(l.zones, row.zones);
    std::vector<Placed> got = placed(l);
    // Cut only when longer, so that a layout with too few cards still fails the comparison below.
    if (row.some && got.size() > row.nodes.size()) got.resize(row.nodes.size());
    EXPECT_EQ(got, row.nodes);
    // A fleet drawing shows no links, even where the screen has them, as in the last row.
    EXPECT_TRUE(l.edges.empty());
    EXPECT_TRUE(l.terminals.empty());
    EXPECT_TRUE(l.groups.empty() && l.busbars.empty());
  }
}

TEST(LayoutFleet, NarrowCardsAreReportedSmall) {
  Sketch s = zoned({{"a", 5}, {"b", 5}, {"c", 5}, {"d", 5}});
  s.archetype("fleet");
  const ql::ScreenLayout l = ql::compute_layout(s);
  ASSERT_EQ(l.nodes.size(), 20u);
  // Each zone is (1452 - 54) / 4 = 349.5 wide, 317.5 inside its margins. Five units take three
  // columns of (317.5 - 28) / 3 = 96.5.
  EXPECT_EQ(l.nodes[0].rect.w, 96.5);
  EXPECT_EQ(l.geometry.warnings.size(), 20u);
  // Warnings must come in node order. The loop checks both sizes because the EXPECT_EQ above does
  // not stop the test, and a short list must not be read past its end.
  for (std::size_t i = 0; i < l.nodes.size() && i < l.geometry.warnings.size(); ++i)
    EXPECT_TRUE(l.geometry.warnings[i].starts_with("设备 " + l.nodes[i].id + " 卡片偏小"))
        << l.geometry.warnings[i];
}

Placed portal_card(std::string id, double x, double y, double w, double h) {
  return {std::move(id), "portal_card", {x, y, w, h}};
}

TEST(LayoutPortal, GridForm) {
  const ql::ScreenLayout one = ql::layout_portal(Sketch({"u"}));
  // A single unit takes the first of two columns. Its width is held at 520, which puts the pair of
  // columns at (1508 - 2 * 520 - 28) / 2 = 220.
  EXPECT_EQ(placed(one), (std::vector<Placed>{portal_card("u", 220, 225, 520, 238)}));
  EXPECT_TRUE(one.zones.empty());

  const ql::ScreenLayout five = ql::layout_portal(Sketch(ids(5)));
  // Three columns with gaps of 28 are (1396 - 56) / 3 = 446.7 wide. Two rows of 238 with a gap of
  // 26 take 502 and are centred on y 344, so they start at 344 - 251 = 93.
  EXPECT_EQ(placed(five), (std::vector<Placed>{portal_card("u0", 56, 93, 446.7, 238), portal_card("u1", 530.7, 93, 446.7, 238),
                                               portal_card("u2", 1005.3, 93, 446.7, 238), portal_card("u3", 56, 357, 446.7, 238),
                                               portal_card("u4", 530.7, 357, 446.7, 238)}));

  Sketch twelve(ids(12));
  twelve.archetype("portal");
  const ql::ScreenLayout l = ql::compute_layout(twelve);
  ASSERT_EQ(l.nodes.size(), 12u);
  // Four rows of 156 with gaps of 26 take 702. Centred on y 344 they would start at -7, so the top
  // is held at 82 and the surplus runs out at the bottom.
  EXPECT_EQ(l.nodes[0].rect, (ql::Rect{56, 82, 446.7, 156}));
  EXPECT_EQ(l.nodes[11].rect, (ql::Rect{1005.3, 628, 446.7, 156}));
  EXPECT_FALSE(l.geometry.ok);
  EXPECT_EQ(l.geometry.errors.size(), 3u);  // the fourth row ends at 784

  // No units: links have nothing to attach to.
  Sketch none({});
  none.link("a", "b").link("@in", "a");
  const ql::ScreenLayout empty = ql::layout_portal(none);
  EXPECT_TRUE(empty.nodes.empty() && empty.edges.empty() && empty.terminals.empty());
}

// The ids of the supply and the discharge column, by the cards' x.
std::pair<std::vector<std::string>, std::vector<std::string>> columns(const ql::ScreenLayout& l) {
  // Supply cards stand at x 42, and a card at another x counts as discharge. Both lists keep the
  // order of the nodes, which the classification test relies on.
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const ql::LayoutNode& n : l.nodes) {
    if (n.style == "portal_hub") continue;
    (n.rect.x == 42 ? out.first : out.second).push_back(n.id);
  }
  return out;
}

TEST(LayoutPortal, HubFormClassifiesUnits) {
  using Ids = std::vector<std::string>;
  struct Row {
    const char* name;
    Sketch screen;
    Ids supply;
    Ids discharge;
  };
  std::vector<Row> rows;
  rows.push_back({"role waste with zone supply: the supply rule comes first",
                  std::move(Sketch({"h", "w"}).role("h", "hub").role("w", "waste").zone("w", "supply")), {"w"}, {}});
  rows.push_back({"linked both ways with the hub: discharge",
                  std::move(Sketch({"h", "b"}).role("h", "hub").link("b", "h").link("h", "b", "return")), {}, {"b"}});
  rows.push_back({"linked into the hub: supply; exhaust zone: discharge",
                  std::move(Sketch({"h", "e", "i"}).role("h", "hub").zone("e", "exhaust").link("i", "h", "signal")),
                  {"i"},
                  {"e"}});
  // Counting supply : discharge before each choice, p goes to supply at 0 : 0, q to discharge at 1
  // : 0, r to supply at 1 : 1 and s to discharge at 2 : 1.
  rows.push_back({"unmarked units alternate, a tie going to supply",
                  std::move(Sketch({"p", "h", "q", "r", "s"}).role("h", "hub")), {"p", "r"}, {"q", "s"}});
  // h becomes the hub through its zone. g, fed by it, is discharge despite its own hub role, and k
  // then goes to the emptier supply side.
  rows.push_back({"the zone marks the hub too; a second hub is any unit",
                  std::move(Sketch({"h", "g", "k"}).zone("h", "hub").role("g", "hub").link("h", "g")), {"k"}, {"g"}});
  {
    // The unit list is h, a, h; the third entry must not end up in a column as a second card for
    // the hub.
    Sketch s({"h", "a"});
    s.role("h", "hub").add_unit("h");
    rows.push_back({"the hub's id repeated is not drawn", std::move(s), {"a"}, {}});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ql::ScreenLayout l = ql::layout_portal(row.screen);
    // The hub must be the first node wherever it stands in the unit list; in the alternating row
    // it is the second unit.
    ASSERT_FALSE(l.nodes.empty());
    EXPECT_EQ(l.nodes[0].style, "portal_hub");
    EXPECT_EQ(l.nodes[0].rect, (ql::Rect{606, 232, 296, 224}));
    EXPECT_EQ(l.nodes.size(), 1 + row.supply.size() + row.discharge.size());
    EXPECT_EQ(columns(l), std::make_pair(row.supply, row.discharge));
    ASSERT_EQ(l.zones.size(), 2u);
    EXPECT_EQ(l.zones[0].count, row.supply.size());
    EXPECT_EQ(l.zones[1].count, row.discharge.size());
  }
}

TEST(LayoutPortal, HubFormColumnsCaptionsAndEdges) {
  Sketch one({"h", "s"});
  one.role("h", "hub").role("s", "supply").link("s", "h").link("h", "@out");
  const ql::ScreenLayout l = ql::layout_portal(one);
  EXPECT_EQ(l.archetype, "portal");
  // A single card of 220 is centred in the column's 486: 112 + (486 - 220) / 2 = 245.
  EXPECT_EQ(placed(l), (std::vector<Placed>{{"h", "portal_hub", {606, 232, 296, 224}}, portal_card("s", 42, 245, 478, 220)}));
  // The screen declares no zones, so the default captions appear. The right zone is drawn although
  // it has no cards.
  EXPECT_EQ(l.zones, (std::vector<ql::LayoutZone>{zone("portal_left", "上游供给子系统", {24, 68, 514, 550}, 1),
                                                  zone("portal_right", "下游排废与处理子系统", {970, 68, 514, 550}, 0)}));
  // The link into the hub is drawn; the outside end becomes a badge.
  EXPECT_FALSE(placer_sketch::points_of(l, "e_0").empty());
  EXPECT_EQ(l.terminals.size(), 1u);

  Sketch four({"h", "a", "b", "c", "d"});
  four.role("h", "hub");
  for (const char* id : {"a", "b", "c", "d"}) four.role(id, "supply");
  four.add_zone("waste", "尾气").add_zone("L", "原料", "left").add_zone("supply", "供给");
  const ql::ScreenLayout tall = ql::layout_portal(four);
  // (486 - 3 * 20) / 4 = 106.5 is raised to 132. Four such cards no longer fit, so the column
  // starts at 112 without a centring offset and the last card ends at 700.
  EXPECT_EQ(placed(tall), (std::vector<Placed>{{"h", "portal_hub", {606, 232, 296, 224}},
                                               portal_card("a", 42, 112, 478, 132), portal_card("b", 42, 264, 478, 132),
                                               portal_card("c", 42, 416, 478, 132), portal_card("d", 42, 568, 478, 132)}));
  ASSERT_EQ(tall.zones.size(), 2u);
  // Zone L, marked left, names the left column although a zone with the id supply exists too. The
  // zone waste names the right column even though no unit stands there.
  EXPECT_EQ(tall.zones[0].name, "原料");
  EXPECT_EQ(tall.zones[1].name, "尾气");
}

TEST(LayoutPortal, CardColumnCentresWhatFits) {
  const Sketch s({"a", "b"});
  // The list built from this holds pointers into the units of s, so s has to outlive it.
  const auto& units = static_cast<const quarn_core::screen::Screen&>(s).units;
  const std::vector<const quarn_core::screen::Unit*> list{&units[0], &units[1]};
  std::vector<ql::LayoutNode> nodes;
  ql::AnchorMap anchors;
  // 486 is the length 532 less 46, and cards begin 34 below the top, so the first y is 78 + 34 +
  // 13 = 125. Sideways they keep 8 from each edge: 980 + 8 = 988 and 494 - 16 = 478.
  ql::place_card_column(nodes, anchors, list, {.top = 78, .length = 532, .width = 494, .left = 980});
  // (486 - 20) / 2 = 233 is held at 220; off = (486 - 460) / 2 = 13.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].rect, (ql::Rect{988, 125, 478, 220}));
  EXPECT_EQ(nodes[1].rect, (ql::Rect{988, 365, 478, 220}));
  ASSERT_NE(anchors.find("b"), nullptr);
  EXPECT_EQ(anchors.find("b")->top, 365);
  // An empty list adds nothing and leaves the two cards already placed.
  ql::place_card_column(nodes, anchors, {}, {.top = 78, .length = 532, .width = 494, .left = 34});
  EXPECT_EQ(nodes.size(), 2u);
}

}  // namespace
