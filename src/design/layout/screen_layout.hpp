#pragma once
// The computed drawing of a screen: a fixed stage with zone and group boxes,
// straight bars, one card per placed unit, one polyline per routed link,
// boundary terminals and the geometry report. Plain data, filled by the
// placers; the screen reply writes it in declaration order. A node holds its
// own copy of the unit, so a layout outlives the screen it was drawn from.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"
#include "core/record/types.hpp"
#include "core/screen/point_def.hpp"
#include "core/screen/unit.hpp"
#include "design/layout/geometry_check.hpp"

namespace quarn_design::layout {

using quarn_core::record::Pair;
using quarn_core::screen::PointDef;
using quarn_core::screen::Unit;

// Every stored coordinate and size: one decimal, halves away from zero
// (3.25 -> 3.3, -3.25 -> -3.3). Intermediate values stay unrounded.
[[nodiscard]] double round1(double v) noexcept;

// The fixed drawing area of every layout, whatever the screen's canvas says.
inline constexpr double kStageWidth = 1508.0;
inline constexpr double kStageHeight = 652.0;

// Stage pixels, origin top-left, y growing downwards.
struct Rect {
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;

  friend bool operator==(const Rect&, const Rect&) = default;
};

// "Rect { x: 12.0, y: 3.5, w: 478.0, h: 132.0 }", as the geometry messages
// quote a card: each value in its shortest round-trip digits with a fraction.
[[nodiscard]] std::string debug_text(const Rect& r);

struct Stage {
  double width = 0.0;
  double height = 0.0;

  friend bool operator==(const Stage&, const Stage&) = default;
};

// A labelled background box: a zone column, a side column, a lane.
struct LayoutZone {
  std::string id;
  std::string name;
  Rect rect;
  std::optional<std::uint64_t> count;  // unit cards in the box, when the placer counts

  friend bool operator==(const LayoutZone&, const LayoutZone&) = default;
};

struct LayoutGroupMember {
  std::string id;  // the member unit
  Rect rect;

  friend bool operator==(const LayoutGroupMember&, const LayoutGroupMember&) = default;
};

// The box around a screen group's members, with its inlet and outlet headers.
struct LayoutGroup {
  std::string id;
  std::string kind;
  std::string note;
  Rect rect;
  double in_header_x = 0.0;
  double out_header_x = 0.0;
  std::vector<LayoutGroupMember> members;  // in the group's member order

  friend bool operator==(const LayoutGroup&, const LayoutGroup&) = default;
};

// A straight bar behind the cards (bus, header, axis).
struct LayoutBusbar {
  std::string id;
  std::string label;
  std::string kind;
  std::string color;
  double x1 = 0.0;
  double y1 = 0.0;
  double x2 = 0.0;
  double y2 = 0.0;

  friend bool operator==(const LayoutBusbar&, const LayoutBusbar&) = default;
};

// One placed unit card.
struct LayoutNode {
  std::string id;
  Unit unit;
  std::string style;
  Rect rect;

  friend bool operator==(const LayoutNode&, const LayoutNode&) = default;
};

// One routed link.
struct LayoutEdge {
  std::string id;
  std::string from;
  std::string to;
  std::string medium;
  std::string kind;
  std::string color;
  std::string label;
  bool bidirectional = false;
  std::optional<double> voltage_kv;
  std::vector<Pair> points_xy;        // the polyline, in drawing order
  std::vector<PointDef> data_points;  // the link's own points

  friend bool operator==(const LayoutEdge&, const LayoutEdge&) = default;
};

// A badge for a link end outside the screen.
struct LayoutTerminal {
  std::string id;
  std::string side;  // "in" or "out"
  std::string label;
  double x = 0.0;
  double y = 0.0;
  std::string color;

  friend bool operator==(const LayoutTerminal&, const LayoutTerminal&) = default;
};

struct ScreenLayout {
  std::string archetype;
  Stage stage;
  std::vector<LayoutZone> zones;
  std::vector<LayoutGroup> groups;
  std::vector<LayoutBusbar> busbars;
  std::vector<LayoutNode> nodes;
  std::vector<LayoutEdge> edges;
  std::vector<LayoutTerminal> terminals;
  std::string fallback_note;  // empty unless the archetype had to be drawn by another placer
  GeometryCheck geometry;

  friend bool operator==(const ScreenLayout&, const ScreenLayout&) = default;
};

// Every key is written, empty lists included, except a zone's absent count
// and an edge's absent voltage.
constexpr auto record_table(std::type_identity<Rect>) {
  namespace r = quarn_core::record;
  using R = Rect;
  return r::table<R>("Rect", r::required("x", &R::x), r::required("y", &R::y),
                     r::required("w", &R::w), r::required("h", &R::h));
}

constexpr auto record_table(std::type_identity<Stage>) {
  namespace r = quarn_core::record;
  using R = Stage;
  return r::table<R>("Stage", r::required("width", &R::width), r::required("height", &R::height));
}

constexpr auto record_table(std::type_identity<LayoutZone>) {
  namespace r = quarn_core::record;
  using R = LayoutZone;
  return r::table<R>("LayoutZone", r::required("id", &R::id), r::required("name", &R::name),
                     r::required("rect", &R::rect), r::optional("count", &R::count));
}

constexpr auto record_table(std::type_identity<LayoutGroupMember>) {
  namespace r = quarn_core::record;
  using R = LayoutGroupMember;
  return r::table<R>("LayoutGroupMember", r::required("id", &R::id), r::required("rect", &R::rect));
}

constexpr auto record_table(std::type_identity<LayoutGroup>) {
  namespace r = quarn_core::record;
  using R = LayoutGroup;
  return r::table<R>("LayoutGroup", r::required("id", &R::id), r::required("kind", &R::kind),
                     r::required("note", &R::note), r::required("rect", &R::rect),
                     r::required("in_header_x", &R::in_header_x),
                     r::required("out_header_x", &R::out_header_x),
                     r::required("members", &R::members));
}

constexpr auto record_table(std::type_identity<LayoutBusbar>) {
  namespace r = quarn_core::record;
  using R = LayoutBusbar;
  return r::table<R>("LayoutBusbar", r::required("id", &R::id), r::required("label", &R::label),
                     r::required("kind", &R::kind), r::required("color", &R::color),
                     r::required("x1", &R::x1), r::required("y1", &R::y1),
                     r::required("x2", &R::x2), r::required("y2", &R::y2));
}

constexpr auto record_table(std::type_identity<LayoutNode>) {
  namespace r = quarn_core::record;
  using R = LayoutNode;
  return r::table<R>("LayoutNode", r::required("id", &R::id), r::required("unit", &R::unit),
                     r::required("style", &R::style), r::required("rect", &R::rect));
}

constexpr auto record_table(std::type_identity<LayoutEdge>) {
  namespace r = quarn_core::record;
  using R = LayoutEdge;
  return r::table<R>(
      "LayoutEdge", r::required("id", &R::id), r::required("from", &R::from),
      r::required("to", &R::to), r::required("medium", &R::medium), r::required("kind", &R::kind),
      r::required("color", &R::color), r::required("label", &R::label),
      r::required("bidirectional", &R::bidirectional), r::optional("voltage_kv", &R::voltage_kv),
      r::required("points_xy", &R::points_xy), r::required("data_points", &R::data_points));
}

constexpr auto record_table(std::type_identity<LayoutTerminal>) {
  namespace r = quarn_core::record;
  using R = LayoutTerminal;
  return r::table<R>("LayoutTerminal", r::required("id", &R::id), r::required("side", &R::side),
                     r::required("label", &R::label), r::required("x", &R::x),
                     r::required("y", &R::y), r::required("color", &R::color));
}

constexpr auto record_table(std::type_identity<ScreenLayout>) {
  namespace r = quarn_core::record;
  using R = ScreenLayout;
  return r::table<R>(
      "ScreenLayout", r::required("archetype", &R::archetype), r::required("stage", &R::stage),
      r::required("zones", &R::zones), r::required("groups", &R::groups),
      r::required("busbars", &R::busbars), r::required("nodes", &R::nodes),
      r::required("edges", &R::edges), r::required("terminals", &R::terminals),
      r::required("fallback_note", &R::fallback_note), r::required("geometry", &R::geometry));
}

}  // namespace quarn_design::layout
