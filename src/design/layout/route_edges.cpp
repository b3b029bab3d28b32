/*
 * Turns links into edges with polylines, plus a badge for each drawn link with an outside end.
 * Both ends of a link are first resolved through the alias map and then looked up among the
 * anchors; a link whose needed box is missing is dropped. Outside ends get a short stub,
 * return-type links a lane below the cards, and other links the first fitting path shape. Only the
 * lane counter is carried from one link to the next, so link order decides which lane a return
 * line gets.
 */
#include "design/layout/route_edges.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "design/layout/voltage_color.hpp"

namespace quarn_design::layout {

namespace {

using quarn_core::record::Pair;
using quarn_core::screen::Link;

// Badges keep clear of the stage's sides.
constexpr double kInTerminalGap = 84.0;
constexpr double kInTerminalMinX = 18.0;
constexpr double kInStubStart = 54.0;
constexpr double kOutTerminalGap = 34.0;
constexpr double kOutTerminalMaxX = 1432.0;
constexpr double kOutBadgeOffset = 24.0;
constexpr double kOutStubEnd = 22.0;
// Return lanes below the cards, one per routed return-type link, the last
// one shared by all further links.
constexpr double kReturnLaneTop = 582.0;
// The lanes lie at 582 and 610, and from the third on at 634, since 638 would pass the bottom
// limit.
constexpr double kReturnLanePitch = 28.0;
constexpr double kReturnLaneBottom = 634.0;
// Tolerances of the rule choice, in stage pixels.
constexpr double kRightwardSlack = 8.0;
constexpr double kStraightRowDy = 6.0;
constexpr double kLeftwardRowDy = 10.0;
constexpr double kVerticalSlack = 4.0;

bool starts_outside(const std::string& id) { return !id.empty() && id.front() == '@'; }

// Resolves one step only. The result refers to either the argument or the map's value, so both
// must outlive its use.
const std::string& resolve(const std::string& id, const AliasMap& aliases) {
  const auto it = aliases.find(id);
  return it == aliases.end() ? id : it->second;
}

// The edge keeps the link's own end ids even when the path was drawn to the box of an alias.
LayoutEdge edge_of(const Link& l, std::string id, std::string color, std::string label,
                   std::vector<Pair> points) {
  return {.id = std::move(id),
          .from = l.from,
          .to = l.to,
          .medium = l.medium,
          .kind = l.kind,
          .color = std::move(color),
          .label = std::move(label),
          .bidirectional = l.direction == "bidirectional",
          .voltage_kv = l.voltage_kv,
          .points_xy = std::move(points),
          .data_points = l.points};
}

// The polyline between two boxes, by the first rule that applies.
std::vector<Pair> route_between(const Anchor& s, const Anchor& d, const std::string& f,
                                const std::string& t, const AnchorMap& anchors) {
  // The target lies to the right; the slack still accepts boxes that overlap by up to 8 pixels in
  // x.
  if (d.left >= s.right - kRightwardSlack) {
    // Centres less than 6 pixels apart are joined by one segment, which avoids a tiny step in the
    // line.
    if (std::abs(s.cy - d.cy) < kStraightRowDy) return {{s.right, s.cy}, {d.left, d.cy}};
    const double m = round1((s.right + d.left) / 2.0);
    std::vector<Pair> elbow{{s.right, s.cy}, {m, s.cy}, {m, d.cy}, {d.left, d.cy}};
    // The line starts and ends on these two boxes, so they must not count as obstacles.
    const std::string_view ends[] = {f, t};
    // The elbow turns halfway between the boxes. If it crosses another box the corner is tried,
    // and if that is blocked too the elbow is kept.
    if (!path_hits_box(elbow, anchors, ends)) return elbow;
    // Level into the target's column, then in from above or below.
    std::vector<Pair> corner{{s.right, s.cy}, {d.cx, s.cy}, {d.cx, s.cy < d.cy ? d.top : d.bottom}};
    return path_hits_box(corner, anchors, ends) ? elbow : corner;
  }
  // Target to the left on nearly the same row: a single line from left side to right side.
  if (s.left >= d.right - kRightwardSlack && std::abs(s.cy - d.cy) < kLeftwardRowDy)
    return {{s.left, s.cy}, {d.right, d.cy}};
  // Target straight below: one vertical segment.
  if (d.top >= s.bottom - kVerticalSlack && std::abs(s.cx - d.cx) < kVerticalSlack)
    return {{s.cx, s.bottom}, {d.cx, d.top}};
  // Anything else leaves from the bottom and crosses halfway: a bottom at 300 and a top at 400
  // give a crossing at 350. Other boxes are not checked here.
  const double h = round1((s.bottom + d.top) / 2.0);
  return {{s.cx, s.bottom}, {s.cx, h}, {d.cx, h}, {d.cx, d.top}};
}

}  // namespace

// layout_process asks the same question to reserve height, so the kinds that use the lanes and the
// kinds that make room for them stay in step.
bool runs_below(std::string_view kind) {
  return kind == "return" || kind == "recycle" || kind == "bypass";
}

// Compares each segment's bounding rectangle with the boxes, which is exact for level and upright
// segments and coarser for slanted ones. Boxes are shrunk by 1 pixel per side, so a line along an
// edge is no hit: for a box from 100 to 200, an upright line at x = 199 passes and one at 198 can
// hit. Fewer than two points never hit.
bool path_hits_box(std::span<const Pair> polyline, const AnchorMap& anchors,
                   std::span<const std::string_view> excluded) {
  for (std::size_t i = 1; i < polyline.size(); ++i) {
    const auto [x1, y1] = polyline[i - 1];
    const auto [x2, y2] = polyline[i];
    const double lo_x = std::min(x1, x2);
    const double hi_x = std::max(x1, x2);
    const double lo_y = std::min(y1, y2);
    const double hi_y = std::max(y1, y2);
    for (const auto& [id, b] : anchors) {
      if (b.right - 1 > lo_x && hi_x > b.left + 1 && b.bottom - 1 > lo_y && hi_y > b.top + 1 &&
          std::ranges::find(excluded, std::string_view(id)) == excluded.end())
        return true;
    }
  }
  return false;
}

RoutedEdges route_edges(std::span<const Link> links, const AnchorMap& anchors,
                        const AliasMap& aliases) {
  RoutedEdges out;
  std::size_t return_lanes = 0;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const Link& l = links[i];
    const std::string& f = resolve(l.from, aliases);
    const std::string& t = resolve(l.to, aliases);
    // Ids use the link's position in the input, so dropped links leave gaps, and a badge shares
    // its number with its edge.
    const std::string n = std::to_string(i);
    // Tested before the target, so a link with two outside ends is handled here and is dropped
    // unless its target has an anchor.
    if (starts_outside(f)) {
      const Anchor* a = anchors.find(t);
      if (!a) continue;
      std::string color = voltage_level_color(l.voltage_kv, l.medium);
      // A box with its left side at 136 gets its badge at 52 and a stub from 106 to 136. Further
      // left, the badge stops at 18.
      const double tx = std::max(a->left - kInTerminalGap, kInTerminalMinX);
      const double y = round1(a->cy);
      out.terminals.push_back({.id = "term_in_" + n,
                               .side = "in",
                               .label = l.label.empty() ? "进料" : l.label,
                               .x = round1(tx),
                               .y = y,
                               .color = color});
      // The edge label stays empty because the badge already shows the text.
      out.edges.push_back(edge_of(l, "e_" + n, std::move(color), {},
                                  {{round1(tx + kInStubStart), y}, {a->left, y}}));
      continue;
    }
    if (starts_outside(t)) {
      const Anchor* a = anchors.find(f);
      if (!a) continue;
      std::string color = voltage_level_color(l.voltage_kv, l.medium);
      // A right side at 1300 gives a badge at 1358 and a stub from 1300 to 1356. Past 1398 the cap
      // holds the badge in place.
      const double tx = std::min(a->right + kOutTerminalGap, kOutTerminalMaxX);
      const double y = round1(a->cy);
      out.terminals.push_back({.id = "term_out_" + n,
                               .side = "out",
                               .label = l.label.empty() ? "出料" : l.label,
                               .x = round1(tx + kOutBadgeOffset),
                               .y = y,
                               .color = color});
      out.edges.push_back(edge_of(l, "e_" + n, std::move(color), {},
                                  {{a->right, y}, {round1(tx + kOutStubEnd), y}}));
      continue;
    }
    const Anchor* s = anchors.find(f);
    const Anchor* d = anchors.find(t);
    if (!s || !d) continue;
    std::vector<Pair> points;
    if (runs_below(l.kind)) {
      // The counter advances only here, after both boxes were found, so dropped links use up no
      // lane.
      const double y = round1(std::min(
          kReturnLaneTop + kReturnLanePitch * static_cast<double>(return_lanes++), kReturnLaneBottom));
      points = {{s->cx, s->bottom}, {s->cx, y}, {d->cx, y}, {d->cx, d->bottom}};
    } else {
      // The resolved ids are passed because the anchors, and so the excluded boxes, are keyed by
      // them.
      points = route_between(*s, *d, f, t, anchors);
    }
    out.edges.push_back(
        edge_of(l, "e_" + n, voltage_level_color(l.voltage_kv, l.medium), l.label, std::move(points)));
  }
  return out;
}

}  // namespace quarn_design::layout
