/*
 * Checks the small value functions under the screen layout: rounding to one decimal, the text of a
 * rectangle, the anchor points of a card, the colour for a voltage, and the geometry report as
 * JSON. They build on each other, since anchors are rounded rectangle values and the report's
 * messages contain the rectangle text. Results are compared exactly, without a tolerance, so a
 * change in the order of arithmetic or in formatting shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/json/emitter.hpp"
#include "core/record/write.hpp"
#include "design/layout/anchors.hpp"
#include "design/layout/check_geometry.hpp"
#include "design/layout/screen_layout.hpp"
#include "design/layout/voltage_color.hpp"

namespace {

namespace ql = quarn_design::layout;

TEST(LayoutRound, OneDecimalHalvesAwayFromZero) {
  // Halves go away from zero on both sides, 2.25 to 2.3 and -2.25 to -2.3; rounding halves to even
  // would give 2.2.
  const struct {
    double in, out;
  } rows[] = {
      {2.25, 2.3}, {-2.25, -2.3}, {0.04, 0.0}, {3.25, 3.3}, {-3.25, -3.3},
      {0.05, 0.1}, {754.025, 754.0}, {867.05, 867.1}, {1508.0, 1508.0},
  };
  for (const auto& r : rows) EXPECT_EQ(ql::round1(r.in), r.out) << r.in;
}

TEST(LayoutRect, DebugTextHasShortestDigitsWithAFraction) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The digits must be the fewest that read back as the same double, which is why 0.1 + 0.2 prints
  // seventeen digits. Negative zero keeps its sign, and 1e-5 is still written out while 2.5e-7
  // takes an exponent.
  const struct {
    ql::Rect in;
    const char* out;
  } rows[] = {
      {{-4, 0, 478, 132}, "Rect { x: -4.0, y: 0.0, w: 478.0, h: 132.0 }"},
      {{12, 3.5, 478, 132}, "Rect { x: 12.0, y: 3.5, w: 478.0, h: 132.0 }"},
      {{0.1 + 0.2, -0.0, 1e-5, 226.05}, "Rect { x: 0.30000000000000004, y: -0.0, w: 0.00001, h: 226.05 }"},
      // Beyond the plain range: an exponent without "+", and named non-finite values.
      {{1e16, 2.5e-7, kInf, std::nan("")}, "Rect { x: 1e16, y: 2.5e-7, w: inf, h: NaN }"},
      {{-1.25e20, 0, -kInf, 0}, "Rect { x: -1.25e20, y: 0.0, w: -inf, h: 0.0 }"},
  };
  for (const auto& r : rows) EXPECT_EQ(ql::debug_text(r.in), r.out);
}

TEST(LayoutAnchors, EachValueRoundedFromTheRectAndTheLastPutWins) {
  // cx is round1(641 + 113.025) = 754.0, not the middle of the rounded sides (754.1).
  EXPECT_EQ(ql::anchor_of({641, 223, 226.05, 232}),
            (ql::Anchor{.left = 641, .right = 867.1, .cx = 754.0, .cy = 339, .top = 223, .bottom = 455}));
  // Left is 100.04 rounded to 100.0, right is 110.04 rounded to 110.0, and bottom is 20.05 + 10.1
  // = 30.15, which becomes 30.2. Adding the height to the rounded top would give the same here, so
  // the first example is the one that tells the two ways apart for cx.
  EXPECT_EQ(ql::anchor_of({100.04, 20.05, 10, 10.1}),
            (ql::Anchor{.left = 100.0, .right = 110.0, .cx = 105.0, .cy = 25.1, .top = 20.1, .bottom = 30.2}));

  ql::AnchorMap anchors;
  EXPECT_TRUE(anchors.empty());
  anchors.put("u", ql::Rect{0, 0, 100, 100});
  anchors.put("v", ql::Rect{500, 0, 100, 100});
  // A second put under the same id replaces the first, so the size stays 2.
  anchors.put("u", ql::Rect{200, 300, 50, 60});
  EXPECT_EQ(anchors.size(), 2u);
  // find returns null for an unknown id, so the pointer is checked before it is read.
  ASSERT_NE(anchors.find("u"), nullptr);
  EXPECT_EQ(*anchors.find("u"), ql::anchor_of({200, 300, 50, 60}));
  EXPECT_EQ(anchors.find("w"), nullptr);
}

TEST(VoltageLevelColor, BandsByVoltageElseTheMedium) {
  // Upper limits belong to their band: 0.01 still has the lowest colour and 0.011 the next. Zero
  // and negative voltages share the lowest colour, and NaN gets the one of 110. Media are matched
  // with case, so "Water" gets the same colour as an empty medium.
  const struct {
    std::optional<double> kv;
    const char* medium;
    const char* color;
  } rows[] = {
      // With a voltage the medium is never consulted ("signal" is #94a3b8).
      {0.01, "signal", "#a78bfa"},
      {0.011, "signal", "#38bdf8"},
      {0.4, "signal", "#38bdf8"},
      {1.5, "signal", "#38bdf8"},
      {10, "signal", "#22c55e"},
      {20, "signal", "#22c55e"},
      {35, "signal", "#f59e0b"},
      {66, "signal", "#f59e0b"},
      {110, "signal", "#f43f5e"},
      {0, "signal", "#a78bfa"},
      {-3, "signal", "#a78bfa"},
      {std::nan(""), "signal", "#f43f5e"},
      {std::nullopt, "power", "#f43f5e"},
      {std::nullopt, "water", "#38bdf8"},
      {std::nullopt, "Water", "#60a5fa"},
      {std::nullopt, "", "#60a5fa"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(ql::voltage_level_color(r.kv, r.medium), r.color)
        << (r.kv ? std::to_string(*r.kv) : "none") << " " << r.medium;
}

// The MCP results carry the check as a value: keys in byte order, counts as integers.
TEST(GeometryCheckValue, KeysInByteOrderCountsAsIntegers) {
  ql::ScreenLayout layout;
  // This card triggers both lists: its bottom is 604 + 58 = 662, beyond the 653 still accepted,
  // and its width of 110 is below 120.
  layout.nodes.push_back({.id = "p1", .unit = {}, .style = "process_unit", .rect = {988, 604, 110, 58}});
  layout.edges.resize(2);
  const ql::GeometryCheck check = ql::check_geometry(layout);
  EXPECT_EQ(quarn_core::json::to_compact(quarn_core::record::to_value(check)),
            R"({"edge_count":2,"errors":["设备 p1 越出主绘图区边界：Rect { x: 988.0, y: 604.0, w: 110.0, h: 58.0 }"],)"
            R"("node_count":1,"ok":false,"warnings":["设备 p1 卡片偏小（110x58），建议按功能分区拆图"]})");
}

}  // namespace
