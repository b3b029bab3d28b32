#pragma once
// The live state of one screen as of its latest collection tick: the data
// source's status line, every point's value, quality and limits, every unit's
// state, the limit violations and a short trend per point. The realtime store
// builds it; the live endpoint, the screen reply's `snapshot` and every
// screen socket message are its compact text. Never read back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "collect/realtime/flat_map.hpp"
#include "collect/realtime/shared_map.hpp"
#include "collect/realtime/trend_window.hpp"
#include "core/record/fields.hpp"
#include "core/screen/point_value.hpp"
#include "core/screen/point_words.hpp"

namespace quarn_core::json {
class Emitter;
}

namespace quarn_collect::realtime {

using quarn_core::screen::PointAccess;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;

// The data source as this screen sees it.
struct CommStatus {
  std::string mode;   // the source mode word of the builder
  std::string label;  // short status for the badge
  bool online = false;
  std::string detail;             // longer status line
  std::uint64_t bound_count = 0;  // points bound to a tag
  std::uint64_t bad_count = 0;    // bound points without a good value

  friend bool operator==(const CommStatus&, const CommStatus&) = default;
};

struct LivePoint {
  std::string id;
  std::string label;
  std::optional<PointValue> value;  // none and the null value are both written null
  std::string unit;
  std::optional<double> sp;
  std::optional<double> lo;
  std::optional<double> hi;
  std::optional<double> delta;  // value − sp, when both are known and the value good
  std::string tag;              // empty when unbound
  std::string source;
  PointQuality quality = PointQuality::not_inited;
  PointAccess access = PointAccess::read_only;
  std::string updated_at;
  std::optional<std::string> alarm;  // the level word of the point's violation

  friend bool operator==(const LivePoint&, const LivePoint&) = default;
};

struct LiveUnit {
  std::string id;
  std::string status;
  bool has_alarm = false;
  std::string phase;
  std::string verdict;

  friend bool operator==(const LiveUnit&, const LiveUnit&) = default;
};

// A limit violation of one point.
struct LiveAlarm {
  std::string point_id;
  std::string owner_id;  // the unit, or the link owner
  std::string owner_name;
  std::string label;
  double value = 0.0;
  std::string unit;
  double limit = 0.0;  // the limit crossed
  std::string level;   // "high" or "low"
  std::string text;

  friend bool operator==(const LiveAlarm&, const LiveAlarm&) = default;
};

using LivePoints = FlatMap<std::string, LivePoint>;
using TrendLists = FlatMap<std::string, TrendWindow>;  // each oldest first

// The maps are ordered by the bytes of their keys, which is the written order.
// Copies share the points, the trends and the alarm list until one of them
// changes them.
struct ScreenLive {
  std::string timestamp;  // local "%Y-%m-%d %H:%M:%S" of the build
  std::uint64_t tick = 0;
  CommStatus comm;
  SharedMap<LivePoints> points;
  FlatMap<std::string, LiveUnit> units;  // a screen has a few: one block
  SharedList<LiveAlarm> alarms;
  SharedMap<TrendLists> trends;

  friend bool operator==(const ScreenLive&, const ScreenLive&) = default;
};

// The name the runtime and the alarm step use for the same record.
using ScreenSnapshot = ScreenLive;

// Every key is always written except the four figures of a point, which are
// left out when the store holds none; a float that is not finite is written
// null wherever it stands.
constexpr auto record_table(std::type_identity<CommStatus>) {
  namespace r = quarn_core::record;
  using R = CommStatus;
  return r::table<R>("CommStatus", r::required("mode", &R::mode), r::required("label", &R::label),
                     r::required("online", &R::online), r::required("detail", &R::detail),
                     r::required("bound_count", &R::bound_count),
                     r::required("bad_count", &R::bad_count));
}

constexpr auto record_table(std::type_identity<LivePoint>) {
  namespace r = quarn_core::record;
  using R = LivePoint;
  constexpr auto null_when_absent = r::Write::null_when_absent;
  return r::table<R>("LivePoint", r::required("id", &R::id), r::required("label", &R::label),
                     r::optional("value", &R::value).write(null_when_absent),
                     r::required("unit", &R::unit), r::optional("sp", &R::sp),
                     r::optional("lo", &R::lo), r::optional("hi", &R::hi),
                     r::optional("delta", &R::delta), r::required("tag", &R::tag),
                     r::required("source", &R::source), r::required("quality", &R::quality),
                     r::required("access", &R::access), r::required("updated_at", &R::updated_at),
                     r::optional("alarm", &R::alarm).write(null_when_absent));
}

constexpr auto record_table(std::type_identity<LiveUnit>) {
  namespace r = quarn_core::record;
  using R = LiveUnit;
  return r::table<R>("LiveUnit", r::required("id", &R::id), r::required("status", &R::status),
                     r::required("has_alarm", &R::has_alarm), r::required("phase", &R::phase),
                     r::required("verdict", &R::verdict));
}

constexpr auto record_table(std::type_identity<LiveAlarm>) {
  namespace r = quarn_core::record;
  using R = LiveAlarm;
  return r::table<R>("LiveAlarm", r::required("point_id", &R::point_id),
                     r::required("owner_id", &R::owner_id),
                     r::required("owner_name", &R::owner_name), r::required("label", &R::label),
                     r::required("value", &R::value), r::required("unit", &R::unit),
                     r::required("limit", &R::limit), r::required("level", &R::level),
                     r::required("text", &R::text));
}

constexpr auto record_table(std::type_identity<ScreenLive>) {
  namespace r = quarn_core::record;
  using R = ScreenLive;
  return r::table<R>("ScreenLive", r::required("timestamp", &R::timestamp),
                     r::required("tick", &R::tick), r::required("comm", &R::comm),
                     r::required("points", &R::points), r::required("units", &R::units),
                     r::required("alarms", &R::alarms), r::required("trends", &R::trends));
}

// Writes `live` as the entry the emitter stands at (a whole reply, or the
// value after a key such as `snapshot`), in the emitter's style; replies and
// socket messages use the compact one.
void write_live(quarn_core::json::Emitter& out, const ScreenLive& live);

// The compact text of `live` appended to `out`, so that one encoding can be
// shared by every socket of the screen.
void append_live(std::string& out, const ScreenLive& live);

}  // namespace quarn_collect::realtime
