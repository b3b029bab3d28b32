/*
 * Builds the live points of a screen from point definitions and tagged samples. A point gets its
 * fixed fields first, then its sample, and only then can finish_point derive trend, alarm and
 * delta, as it reads the quality and value already taken. The unit checks read the collected
 * points and alarms, so they come last.
 */
#include "collect/realtime/snapshot_parts.hpp"

#include <algorithm>
#include <cmath>

#include "collect/realtime/limit_text.hpp"
#include "collect/realtime/point_delta.hpp"
#include "core/text/white_space.hpp"

namespace quarn_collect::realtime {

using quarn_core::screen::PointDef;
using ulto::UltoSample;
using ulto::UltoSamples;

std::string_view bound_tag(const PointDef& p) {
  return p.tag ? quarn_core::text::trim(*p.tag) : std::string_view{};
}

const UltoSample* find_sample(const UltoSamples& samples, std::string_view tag) {
  auto it = samples.find(tag);
  return it == samples.end() ? nullptr : &it->second;
}

LivePoint live_point_of(const PointDef& p, std::string_view tag) {
  LivePoint lp;
  lp.id = p.id;
  lp.label = p.label;
  lp.unit = p.unit;
  lp.sp = p.sp;
  lp.lo = p.lo;
  lp.hi = p.hi;
  lp.tag.assign(tag);
  lp.access = p.access;
  return lp;
}

void take_sample(LivePoint& lp, const UltoSample& s) {
  lp.quality = s.quality;
  lp.updated_at = s.time;
  // With any other quality the value is left as it was, so a point fresh from live_point_of stays
  // without one.
  if (s.quality == PointQuality::good) lp.value = s.value;
}

const double* finite_number(const std::optional<PointValue>& v) {
  const double* n = v ? v->if_number() : nullptr;
  return n != nullptr && std::isfinite(*n) ? n : nullptr;
}

// Points with a blank tag or no live entry are skipped. A bad and a good point give false, two bad
// ones true, and a unit with nothing bound false.
bool bound_points_all_bad(const quarn_core::screen::Unit& u, const ScreenLive& live) {
  bool bound = false;
  for (const PointDef& p : u.points) {
    if (bound_tag(p).empty()) continue;
    auto it = live.points.find(p.id);
    if (it == live.points.end()) continue;
    if (it->second.quality == PointQuality::good) return false;
    bound = true;
  }
  return bound;
}

bool owns_alarm(const ScreenLive& live, std::string_view unit_id) {
  return std::ranges::any_of(live.alarms,
                             [&](const LiveAlarm& a) { return a.owner_id == unit_id; });
}

void finish_point(LivePoint& lp, const quarn_core::screen::PointWithOwnerRef& e,
                  ScreenTrends& rings, std::string_view label, ScreenLive& live,
                  std::uint64_t& bad_count) {
  if (lp.quality != PointQuality::good) {
    ++bad_count;
    return;
  }
  const PointDef& p = e.point;
  if (const double* v = finite_number(lp.value)) append_trend(rings, p.id, label, *v);
  if (auto alarm = limit_text(e, lp.value)) {
    // The level is copied before the alarm is moved into the list.
    lp.alarm = alarm->level;
    live.alarms.push_back(std::move(*alarm));
  }
  lp.delta = point_delta(lp.value, lp.quality, p.sp);
}

}  // namespace quarn_collect::realtime
