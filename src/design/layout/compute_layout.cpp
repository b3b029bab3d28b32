/*
 * Picks a placer by the screen's archetype word and then checks the geometry of what it returned.
 * The check has to run last, because some branches still change the placer's result and the report
 * must describe the final cards. A word that matches no branch leads to a process drawing with a
 * note, not to an error.
 */
#include "design/layout/compute_layout.hpp"

#include <string>

#include "design/layout/batch_layout.hpp"
#include "design/layout/check_geometry.hpp"
#include "design/layout/electrical_layout.hpp"
#include "design/layout/fleet_layout.hpp"
#include "design/layout/line_layout.hpp"
#include "design/layout/portal_layout.hpp"
#include "design/layout/process_layout.hpp"
#include "design/layout/web_axes.hpp"

namespace quarn_design::layout {

namespace {

ScreenLayout placed(const quarn_core::screen::Screen& screen) {
  const std::string& word = screen.archetype;
  if (word == "process") return layout_process(screen);
  if (word == "assembly") return layout_line(screen);
  if (word == "bulk") {
    ScreenLayout out = layout_line(screen);
    out.archetype = "bulk";
    return out;
  }
  if (word == "web") {
    // The web drawing starts as a line drawing and is adjusted in place, so the adjustment needs
    // the finished layout.
    ScreenLayout out = layout_line(screen);
    adjust_for_web(out);
    return out;
  }
  if (word == "electrical") return layout_electrical(screen);
  if (word == "fleet") return layout_fleet(screen);
  if (word == "batch") return layout_batch(screen);
  if (word == "portal") return layout_portal(screen);
  // Any other word, the empty one included: drawn as a process, and the user told.
  ScreenLayout out = layout_process(screen);
  out.fallback_note = "未知画法 " + word + "，已使用标准工艺流向布局呈现";
  return out;
}

}  // namespace

ScreenLayout compute_layout(const quarn_core::screen::Screen& screen) {
  ScreenLayout out = placed(screen);
  out.geometry = check_geometry(out);
  return out;
}

}  // namespace quarn_design::layout
