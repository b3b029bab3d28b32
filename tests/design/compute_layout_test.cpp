/*
 * Checks the entry point that picks a placer by the screen's archetype word, and the step that
 * turns a line drawing into a web drawing. An unknown word falls back to the process drawing with
 * a note, and bulk is the line drawing under its own name. Whichever placer ran, the geometry
 * result must match a fresh check_geometry call on the finished layout. The web axes are tested on
 * hand-made stations first and then through the entry point.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "design/layout/check_geometry.hpp"
#include "design/layout/compute_layout.hpp"
#include "design/layout/line_layout.hpp"
#include "design/layout/process_layout.hpp"
#include "design/layout/web_axes.hpp"
#include "placer_sketch.hpp"

namespace {

namespace ql = quarn_design::layout;
using placer_sketch::Sketch;

Sketch sample(std::string archetype) {
  Sketch s({"a", "b", "c"});
  s.link("a", "b").link("b", "c").archetype(std::move(archetype));
  return s;
}

TEST(ComputeLayout, DispatchesOnTheExactWord) {
  // Case matters: "Process" and the empty word both fall back, and the note quotes the word as it
  // was given.
  const struct {
    std::string word;
    std::string archetype;
    std::string style;  // of the first node
    std::string note;
  } rows[] = {
      {"process", "process", "process_unit", ""},
      {"assembly", "assembly", "assembly_station", ""},
      {"bulk", "bulk", "assembly_station", ""},
      {"web", "web", "web_station", ""},
      {"electrical", "electrical", "electrical_node", ""},
      {"fleet", "fleet", "fleet_card", ""},
      {"batch", "batch", "batch_unit", ""},
      {"portal", "portal", "portal_card", ""},
      {"Process", "process", "process_unit", "未知画法 Process，已使用标准工艺流向布局呈现"},
      {"", "process", "process_unit", "未知画法 ，已使用标准工艺流向布局呈现"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("archetype '" + row.word + "'");
    const ql::ScreenLayout l = ql::compute_layout(sample(row.word));
    EXPECT_EQ(l.archetype, row.archetype);
    EXPECT_EQ(l.fallback_note, row.note);
    ASSERT_EQ(l.nodes.size(), 3u);
    EXPECT_EQ(l.nodes[0].style, row.style);
    EXPECT_EQ(l.geometry, ql::check_geometry(l));
    EXPECT_EQ(l.geometry.node_count, 3u);
  }
}

TEST(ComputeLayout, UnknownAndBulkKeepTheirPlacersDrawing) {
  ql::ScreenLayout unknown = ql::compute_layout(sample("Foo"));
  ql::ScreenLayout process = ql::layout_process(sample("Foo"));
  // The note and the geometry are copied over because the entry point sets them, not the placer;
  // the comparison then covers all that the placer drew.
  process.fallback_note = unknown.fallback_note;
  process.geometry = unknown.geometry;
  EXPECT_EQ(unknown, process);

  ql::ScreenLayout bulk = ql::compute_layout(sample("bulk"));
  ql::ScreenLayout line = ql::layout_line(sample("bulk"));
  line.archetype = "bulk";
  line.geometry = bulk.geometry;
  EXPECT_EQ(bulk, line);
}

TEST(ComputeLayout, EmptyScreenOfEveryWordChecksClean) {
  for (const char* word : {"process", "assembly", "bulk", "web", "electrical", "fleet", "batch", "portal", "Foo"}) {
    SCOPED_TRACE(word);
    Sketch s({});
    s.archetype(word);
    const ql::ScreenLayout l = ql::compute_layout(s);
    EXPECT_TRUE(l.geometry.ok);
    EXPECT_EQ(l.geometry.node_count, 0u);
    // The stage keeps its full size when there is nothing to draw.
    EXPECT_EQ(l.stage, (ql::Stage{1508, 652}));
  }
}

ql::LayoutNode station(double x, double y, double w, double h) {
  return {.id = "s", .unit = {}, .style = "assembly_station", .rect = {x, y, w, h}};
}
// Bar 0 has a label of its own; the later ones share another.
ql::LayoutBusbar axis(std::size_t i, double x1, double x2, double y) {
  return {"web_axis_" + std::to_string(i), i == 0 ? "连续料带 / 温区主轴" : "折返段主轴", "web_axis", "#f59e0b",
          x1, y, x2, y};
}

TEST(ComputeLayout, WebAxesFollowTheRowsOfStations) {
  using Nodes = std::vector<ql::LayoutNode>;
  using Bars = std::vector<ql::LayoutBusbar>;
  // A bar lies at the centre of the station that opened its row and runs 18 past the outermost
  // stations. For the station at (600, 320) that gives y 320 + 200 / 2 = 420 and x from 582 to
  // 718. In the held row 10 - 18 = -8 becomes 20 and 1480 + 18 = 1498 becomes 1488.
  const struct {
    const char* name;
    Nodes nodes;
    Bars bars;
  } rows[] = {
      {"no stations", {}, {}},
      {"rows at 200 and 420, in order of appearance",
       {station(600, 320, 100, 200), station(100, 150, 100, 100), station(400, 150, 100, 100)},
       {axis(0, 582, 718, 420), axis(1, 82, 518, 200)}},
      {"held inside 20..1488", {station(10, 100, 200, 100), station(1300, 100, 180, 100)}, {axis(0, 20, 1488, 150)}},
      {"centres 23.9 apart share a bar",
       {station(100, 100, 100, 100), station(300, 123.9, 100, 100)},
       {axis(0, 82, 418, 150)}},
      // 150 and 190 are rows of their own; 171 lies within reach of both.
      {"a station between two rows spans both",
       {station(100, 100, 100, 100), station(500, 140, 100, 100), station(900, 121, 100, 100)},
       {axis(0, 82, 1018, 150), axis(1, 482, 1018, 190)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ql::ScreenLayout l;
    // This word and the note are there to be overwritten by adjust_for_web.
    l.archetype = "assembly";
    l.fallback_note = "x";
    l.nodes = row.nodes;
    ql::adjust_for_web(l);
    EXPECT_EQ(l.archetype, "web");
    EXPECT_EQ(l.fallback_note, "");
    EXPECT_EQ(l.busbars, row.bars);
    for (const auto& n : l.nodes) EXPECT_EQ(n.style, "web_station");
  }

  // Through the entry: seven stations make two rows, centres 189 and 477.
  Sketch seven({"a", "b", "c", "d", "e", "f", "g"});
  seven.archetype("web");
  const ql::ScreenLayout l = ql::compute_layout(seven);
  // Both bars end at 1246, and the second starts 244 further right: the shorter row lies against
  // the right-hand end of the first.
  EXPECT_EQ(l.busbars, (Bars{axis(0, 262, 1246, 189), axis(1, 506, 1246, 477)}));
}

}  // namespace
