/*
 * Collects the tags a screen wants from the gateway and turns one finished read, failed or not,
 * into that screen's snapshot. Points are resolved first; the unit states, trend lists and success
 * texts that follow are built from what that pass left in the snapshot, the rings and the
 * counters. The result is stored under the screen id and also returned.
 */
#include "collect/realtime/ulto_poll.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "collect/realtime/snapshot_parts.hpp"
#include "collect/realtime/tick_times.hpp"
#include "core/text/white_space.hpp"

namespace quarn_collect::realtime {

namespace {

using quarn_core::screen::PointDef;
using quarn_core::screen::PointWithOwnerRef;
using quarn_core::screen::Screen;
using quarn_core::screen::Unit;
using quarn_core::text::trim;

// A unit keeps its configured status while the gateway answers, unless it
// has bound points and none of them is good.
std::string unit_status(const Unit& u, const ScreenLive& live, bool online) {
  // A failed read makes a unit offline even when it has no bound points. The other check looks at
  // the points in `live`, so those must be filled in before this is called.
  return !online || bound_points_all_bad(u, live) ? std::string("offline") : u.status;
}

}  // namespace

std::vector<std::string> screen_ulto_tags(const Screen& screen, const TagNameSet& excluded) {
  std::vector<std::string> out;
  screen.visit_points([&](const PointWithOwnerRef& e) {
    const std::string_view t = bound_tag(e.point);
    if (!t.empty() && !excluded.contains(t)) out.emplace_back(t);
  });
  // unique drops only neighbouring repeats, so the sort has to come first: b, a, b becomes a, b, b
  // and then a, b.
  std::ranges::sort(out);
  const auto repeats = std::ranges::unique(out);
  out.erase(repeats.begin(), repeats.end());
  return out;
}

ScreenLive RealtimeStore::apply_ulto_poll(const Screen& screen, std::string_view ulto_url,
                                          const driver::DriverResult<UltoSamples>& read,
                                          const UltoSamples& calc) {
  TickTimes times = tick_times(*clock_);
  ScreenLive live;
  live.timestamp = std::move(times.timestamp);
  live.tick = bump_counter(*this, screen.id);
  ScreenTrends& rings = screen_trends(screen.id);

  const bool online = read.has_value();
  const bool url_set = !trim(ulto_url).empty();
  CommStatus& comm = live.comm;
  comm.mode = "ulto";
  comm.online = online;
  std::string link;  // the connection line the success texts start with
  if (online) {
    link = fmt::format("只读连接 {}", ulto_url);
  } else {
    comm.label = url_set ? "ULTO 离线" : "ULTO 未配置";
    comm.detail = read.error().text();
  }
  // Without a gateway address the points were never read rather than lost.
  const PointQuality unread = url_set ? PointQuality::device_disconnect : PointQuality::not_inited;

  screen.visit_points([&](const PointWithOwnerRef& e) {
    const PointDef& p = e.point;
    const std::string_view tag = bound_tag(p);
    LivePoint lp = live_point_of(p, tag);
    if (tag.empty()) {
      lp.source = "unbound";
      lp.quality = PointQuality::not_inited;
    } else {
      ++comm.bound_count;
      // Calculated samples win over the gateway and are consulted even after a failed read, so
      // such a point can still take a sample while its unit shows offline.
      if (const UltoSample* s = find_sample(calc, tag)) {
        lp.source = "calc";
        take_sample(lp, *s);
      } else {
        lp.source = "ulto";
        // `read` holds samples only on success, so it must not be dereferenced when offline.
        const UltoSample* s2 = online ? find_sample(*read, tag) : nullptr;
        if (s2 != nullptr) {
          take_sample(lp, *s2);
        } else {
          lp.quality = online ? PointQuality::not_exist : unread;
          lp.updated_at = times.label;
        }
      }
      finish_point(lp, e, rings, times.label, live, comm.bad_count);
    }
    live.points.insert_or_assign(p.id, std::move(lp));
  });

  for (const Unit& u : screen.units) {
    live.units.insert_or_assign(u.id, LiveUnit{.id = u.id,
                                               .status = unit_status(u, live, online),
                                               .has_alarm = owns_alarm(live, u.id),
                                               .phase = u.phase.value_or(""),
                                               .verdict = u.verdict.value_or("")});
  }
  live.trends = trend_lists(rings);

  if (online) {
    // Tested first because no bound points also means no bad ones, which the next branch would
    // report as all points being normal.
    if (comm.bound_count == 0) {
      comm.label = "ULTO 已连（未绑点）";
      comm.detail = fmt::format("{}（当前画面未绑定 ULTO 点位）", link);
    } else if (comm.bad_count == 0) {
      comm.label = "ULTO 实时";
      comm.detail = fmt::format("{}（已绑 {} 点，全部正常）", link, comm.bound_count);
    } else {
      comm.label = fmt::format("ULTO 实时（{} 点坏质量）", comm.bad_count);
      comm.detail =
          fmt::format("{}（已绑 {} 点，{} 点无有效数据）", link, comm.bound_count, comm.bad_count);
    }
  }

  // Stored whatever the tick of an earlier snapshot: this build is the newest.
  snapshots_.insert_or_assign(screen.id, std::make_shared<const ScreenLive>(live));
  // The stored snapshot is a separate const copy, so a caller that changes the returned one does
  // not alter it.
  return live;
}

}  // namespace quarn_collect::realtime
