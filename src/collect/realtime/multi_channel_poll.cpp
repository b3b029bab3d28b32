// The collection tick on channels: every point is resolved through its tag,
// calculated and system tags first, then the simulator channels, then the
// gateway and plugin samples; the first source that knows a tag decides its
// value and quality alone.

#include <string>
#include <string_view>
#include <utility>

#include "collect/realtime/realtime_store.hpp"
#include "collect/realtime/snapshot_parts.hpp"
#include "collect/realtime/tick_times.hpp"
#include "core/screen/screen.hpp"

namespace quarn_collect::realtime {

namespace {

using quarn_core::screen::PointDef;
using quarn_core::screen::PointWithOwnerRef;
using quarn_core::screen::Unit;

// Calculated tags named "System_…" are the runtime's own system tags.
std::string_view calc_source(std::string_view tag) {
  return tag.starts_with("System_") ? "system" : "calc";
}

}  // namespace

ScreenLive RealtimeStore::apply_multi_channel_poll(
    const quarn_core::screen::Screen& screen, const UltoSamples& external, const UltoSamples& calc,
    const std::set<std::string, std::less<>>& sim_tags, const CommStatus& comm) {
  TickTimes times = tick_times(*clock_);
  ScreenLive live;
  live.timestamp = std::move(times.timestamp);
  live.tick = bump_counter(*this, screen.id);

  // The simulator only runs for screens while some channel simulates tags.
  if (!sim_tags.empty()) {
    auto state = sims_.find(screen.id);
    if (state == sims_.end()) {
      state = sims_.emplace(screen.id, sim::ScreenSimState::create(screen, *clock_)).first;
    }
    state->second.step(screen, *clock_);
  }
  // Read in place: nothing below changes the simulator state.
  const sim::SimValues* sim_values = nullptr;
  if (auto state = sims_.find(screen.id); state != sims_.end() && !state->second.values().empty()) {
    sim_values = &state->second.values();
  }

  ScreenTrends& rings = screen_trends(screen.id);
  live.comm = CommStatus{.mode = comm.mode,
                         .label = comm.label,
                         .online = comm.online,
                         .detail = comm.detail,
                         .bound_count = 0,
                         .bad_count = 0};
  CommStatus& counts = live.comm;

  screen.visit_points([&](const PointWithOwnerRef& e) {
    const PointDef& p = e.point;
    const std::string_view tag = bound_tag(p);
    LivePoint lp = live_point_of(p, tag);
    lp.quality = PointQuality::not_inited;
    if (tag.empty()) {
      lp.source = "unbound";
      live.points.insert_or_assign(p.id, std::move(lp));
      return;
    }
    ++counts.bound_count;
    if (const UltoSample* s = find_sample(calc, tag)) {
      lp.source = calc_source(tag);
      take_sample(lp, *s);
    } else if (sim_tags.contains(tag)) {
      lp.source = "sim";
      if (sim_values != nullptr) {
        if (auto v = sim_values->find(p.id); v != sim_values->end() && v->second)
          lp.value = v->second;
      }
      if (!lp.value) lp.value = p.value;
      if (lp.value) lp.quality = PointQuality::good;
      lp.updated_at = times.label;
    } else if (const UltoSample* s2 = find_sample(external, tag)) {
      auto src = sources_.find(tag);
      lp.source = src != sources_.end() ? src->second : std::string("external");
      take_sample(lp, *s2);
    } else {
      lp.source = "unpolled";
    }

    finish_point(lp, e, rings, times.label, live, counts.bad_count);
    live.points.insert_or_assign(p.id, std::move(lp));
  });

  for (const Unit& u : screen.units) {
    live.units.insert_or_assign(
        u.id, LiveUnit{.id = u.id,
                       .status = bound_points_all_bad(u, live) ? std::string("offline") : u.status,
                       .has_alarm = owns_alarm(live, u.id),
                       .phase = u.phase.value_or(""),
                       .verdict = u.verdict.value_or("")});
  }
  live.trends = trend_lists(rings);

  snapshots_.insert_or_assign(screen.id, std::make_shared<const ScreenLive>(live));
  return live;
}

}  // namespace quarn_collect::realtime
