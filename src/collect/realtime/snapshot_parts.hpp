#pragma once
// Pieces shared by the snapshot builders that resolve points through their
// tags: the trimmed tag, the point's fixed fields, taking a sample's value,
// and the unit checks that look at the finished points and alarms.

#include <cstdint>
#include <optional>
#include <string_view>

#include "collect/realtime/screen_live.hpp"
#include "collect/realtime/trend_ring.hpp"
#include "collect/ulto/sample.hpp"
#include "core/screen/point_with_owner.hpp"
#include "core/screen/screen.hpp"

namespace quarn_collect::realtime {

// The point's tag without surrounding white space; empty when it has none.
[[nodiscard]] std::string_view bound_tag(const quarn_core::screen::PointDef& p);

// The sample stored under `tag`, or null.
[[nodiscard]] const ulto::UltoSample* find_sample(const ulto::UltoSamples& samples,
                                                  std::string_view tag);

// A live point with the definition's fixed fields and `tag`; no value yet.
[[nodiscard]] LivePoint live_point_of(const quarn_core::screen::PointDef& p, std::string_view tag);

// A sample's quality and time; its value only when the quality is good.
void take_sample(LivePoint& lp, const ulto::UltoSample& s);

// The value as a finite number, or null.
[[nodiscard]] const double* finite_number(const std::optional<PointValue>& v);

// Finishes a point whose sample is taken: a bad one is counted in `bad_count`;
// a good one gets its trend sample (finite numbers only), its limit alarm,
// added to `live`, and its distance from the set point.
void finish_point(LivePoint& lp, const quarn_core::screen::PointWithOwnerRef& e,
                  ScreenTrends& rings, std::string_view label, ScreenLive& live,
                  std::uint64_t& bad_count);

// Whether the unit has bound points and none of their live entries (by point
// id) is good: such a unit shows "offline" whatever its configured status.
[[nodiscard]] bool bound_points_all_bad(const quarn_core::screen::Unit& u, const ScreenLive& live);

// Whether any alarm of `live` belongs to the owner `unit_id`.
[[nodiscard]] bool owns_alarm(const ScreenLive& live, std::string_view unit_id);

}  // namespace quarn_collect::realtime
