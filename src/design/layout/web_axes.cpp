/*
 * Restyles the placed nodes, gathers their vertical centres into rows and appends one horizontal
 * bar per row. Node rects must be final beforehand; bars already present stay, so a second call
 * would repeat the ids.
 */
#include "design/layout/web_axes.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "design/layout/styles.hpp"

namespace quarn_design::layout {

namespace {

// Stations whose centres lie closer than this share an axis.
constexpr double kRowReach = 24.0;
constexpr double kAxisOverhang = 18.0;
constexpr double kAxisMinX = 20.0;
constexpr double kAxisMaxX = 1488.0;

double centre_y(const Rect& r) { return r.y + r.h / 2; }

}  // namespace

void adjust_for_web(ScreenLayout& out) {
  out.archetype = "web";
  out.fallback_note.clear();
  for (LayoutNode& n : out.nodes) n.style = std::string(kStyleWebStation);

  std::vector<double> rows;
  for (const LayoutNode& n : out.nodes) {
    const double c = round1(centre_y(n.rect));
    // A row keeps its first station's centre: centres 100, 120 and 130 give rows 100 and 130, and
    // 120 reaches both.
    if (std::ranges::none_of(rows, [c](double r) { return std::abs(r - c) < kRowReach; })) rows.push_back(c);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double r = rows[i];
    // A station may lie within reach of two rows and then spans both.
    double left = INFINITY;
    double right = -INFINITY;
    // The row's first station lies within rounding distance of it, so both ends become finite.
    for (const LayoutNode& n : out.nodes) {
      if (std::abs(centre_y(n.rect) - r) >= kRowReach) continue;
      left = std::min(left, n.rect.x);
      right = std::max(right, n.rect.x + n.rect.w);
    }
    // The overhang is clamped to the axis limits: a left edge at 30 gives 12, raised to 20.
    out.busbars.push_back({.id = "web_axis_" + std::to_string(i),
                           .label = i == 0 ? "连续料带 / 温区主轴" : "折返段主轴",
                           .kind = std::string(kBarWebAxis),
                           .color = "#f59e0b",
                           .x1 = round1(std::max(left - kAxisOverhang, kAxisMinX)),
                           .y1 = r,
                           .x2 = round1(std::min(right + kAxisOverhang, kAxisMaxX)),
                           .y2 = r});
  }
}

}  // namespace quarn_design::layout
