// The collection tick of the built-in simulation: every point of a screen
// shows its simulated value, unless a calculated tag supplies it.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collect/realtime/limit_text.hpp"
#include "core/ordered_cursor.hpp"
#include "collect/realtime/point_delta.hpp"
#include "collect/realtime/point_order.hpp"
#include "collect/realtime/realtime_store.hpp"
#include "collect/realtime/tick_times.hpp"
#include "core/screen/screen.hpp"
#include "core/text/white_space.hpp"

namespace quarn_collect::realtime {

namespace {

using quarn_core::screen::PointDef;
using quarn_core::screen::PointWithOwnerRef;

// Assigned field by field, so that the texts keep their room.
void write_sim_comm(CommStatus& comm) {
  comm.mode = "sim";
  comm.label = "内置仿真";
  comm.online = true;
  comm.detail = "内置工业仿真运行中（只读，未连接现场设备）";
  comm.bound_count = 0;
  comm.bad_count = 0;
}

// Every field of `lp` as a fresh point of `p` has it, before its value:
// assigned, so that texts already there keep their room.
void write_fixed(LivePoint& lp, const PointDef& p) {
  lp.id = p.id;
  lp.label = p.label;
  lp.value.reset();
  lp.unit = p.unit;
  lp.sp = p.sp;
  lp.lo = p.lo;
  lp.hi = p.hi;
  lp.delta.reset();
  if (p.tag)
    lp.tag = *p.tag;
  else
    lp.tag.clear();
  lp.source.clear();
  lp.quality = PointQuality::not_inited;
  lp.access = p.access;
  lp.updated_at.clear();
  lp.alarm.reset();
}

const UltoSample* calc_sample_of(const PointDef& p, const UltoSamples& calc,
                                 UltoSamples::const_iterator& cursor) {
  if (!p.tag || calc.empty()) return nullptr;
  const std::string_view tag = quarn_core::text::trim(*p.tag);
  auto it = quarn_core::lower_bound_near(calc, cursor, tag);
  return it == calc.end() || it->first != tag ? nullptr : &it->second;
}

}  // namespace

ScreenLive RealtimeStore::poll_sim(const quarn_core::screen::Screen& screen,
                                   const UltoSamples& calc,
                                   std::shared_ptr<const quarn_core::screen::Screen> document) {
  ScreenLive live;
  poll_sim(screen, calc, live, std::move(document));
  return live;
}

void RealtimeStore::poll_sim(const quarn_core::screen::Screen& screen, const UltoSamples& calc,
                             ScreenLive& live,
                             std::shared_ptr<const quarn_core::screen::Screen> document) {
  live.tick = bump_counter(*this, screen.id);
  // Its own maps are let go: the stored snapshot's are the ones written over.
  live.points.clear();
  live.trends.clear();
  live.alarms.clear();

  auto state = sims_.find(screen.id);
  if (state == sims_.end()) {
    state = sims_.emplace(screen.id, sim::ScreenSimState::create(screen, *clock_)).first;
  }
  sim::ScreenSimState& sim = state->second;

  // Last pass's maps when nothing else reads them any more: every entry is
  // written over, and the texts keep the room they had. Their trend windows
  // go before the step, so that a full ring nobody else reads moves its
  // points within its own storage rather than into fresh storage.
  Reusable kept = take_reusable(screen.id);
  for (auto& entry : kept.trends.edit().unsorted_tail()) entry.second = TrendWindow();
  // The builder's own alarms are few (the untagged points' limits); the
  // marks of the pass write the whole list over the last one.
  if (auto room = alarm_rooms_.find(screen.id); room != alarm_rooms_.end())
    room->second = std::move(kept.alarms);
  else
    alarm_rooms_.emplace(screen.id, std::move(kept.alarms));
  sim.step(screen, *clock_, std::move(document));

  // The room stays for the next screen.
  thread_local TickTimes times;
  write_tick_times(*clock_, times);
  live.timestamp = times.timestamp;
  const std::string& label = times.label;
  write_sim_comm(live.comm);

  trend_lists(sim.rings_by_id(), kept.trends.edit());
  live.trends = std::move(kept.trends);

  // The points go straight to their places in id order; the places are
  // derived again only when the visit changed its ids.
  auto order = sim_orders_.find(screen.id);
  if (order == sim_orders_.end()) order = sim_orders_.emplace(screen.id, SimOrder{}).first;
  if (order->second.visit != sim.visit()) {
    std::vector<std::string_view> ids;
    screen.visit_points([&](const PointWithOwnerRef& e) { ids.emplace_back(e.point.id); });
    order->second = SimOrder{.visit = sim.visit(), .order = point_order(ids)};
  }
  const PointOrder& places = order->second.order;

  LivePoints& points = kept.points.edit();
  auto& items = points.unsorted_tail();
  items.resize(places.count);
  auto calc_cursor = calc.begin();
  std::size_t visited = 0;
  screen.visit_points([&](const PointWithOwnerRef& e) {
    const PointDef& p = e.point;
    const std::size_t at = visited++;
    auto& [key, lp] = items[places.place[at]];
    key = p.id;
    write_fixed(lp, p);
    if (const UltoSample* sample = calc_sample_of(p, calc, calc_cursor)) {
      lp.quality = sample->quality;
      lp.updated_at = sample->time;
      if (lp.quality == PointQuality::good) lp.value = sample->value;
      lp.source = "calc";
    } else {
      lp.value = sim.stepped(at);
      lp.quality = lp.value ? PointQuality::good : PointQuality::not_inited;
      lp.updated_at = label;
      lp.source = "sim";
    }
    if (lp.quality == PointQuality::good) {
      if (auto alarm = limit_text(e, lp.value)) {
        lp.alarm = alarm->level;
        live.alarms.push_back(std::move(*alarm));
      }
    }
    lp.delta = point_delta(lp.value, lp.quality, p.sp);
  });
  live.points = std::move(kept.points);

  // The owners with an alarm, sorted; the room stays for the next screen.
  thread_local std::vector<std::string_view> alarmed;
  alarmed.clear();
  for (const LiveAlarm& a : live.alarms) alarmed.push_back(a.owner_id);
  std::ranges::sort(alarmed);
  live.units.clear();
  live.units.reserve(screen.units.size());
  for (const auto& u : screen.units) {
    live.units.insert_or_assign(
        u.id, LiveUnit{.id = u.id,
                       .status = u.status,
                       .has_alarm = std::ranges::binary_search(alarmed, std::string_view(u.id)),
                       .phase = u.phase.value_or(std::string()),
                       .verdict = u.verdict.value_or(std::string())});
  }

  std::shared_ptr<const ScreenLive> stored = pooled_copy(screen.id, live);
  if (auto it = snapshots_.find(screen.id); it != snapshots_.end()) {
    drop_stored(screen.id, it->second);
    it->second = std::move(stored);
  } else {
    snapshots_.emplace(screen.id, std::move(stored));
  }
}

}  // namespace quarn_collect::realtime
