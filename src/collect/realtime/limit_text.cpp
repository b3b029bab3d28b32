/*
 * Compares a point's value with its limits and builds the alarm record, including its display
 * text. The cheap tests come first, so the owner's status and the formatting cost nothing for
 * values within limits. Both overloads share one check.
 */
#include "collect/realtime/limit_text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "collect/sim/stopped_status.hpp"
#include "core/json/number_format.hpp"

namespace quarn_collect::realtime {

namespace {

using quarn_core::json::format_plain_double;

LiveAlarm alarm_of(const quarn_core::screen::PointWithOwnerRef& entry, double value, double limit,
                   const char* level, std::string text) {
  const auto& p = entry.point;
  return LiveAlarm{.point_id = p.id,
                   .owner_id = std::string(entry.owner_id),
                   .owner_name = std::string(entry.owner_name),
                   .label = p.label,
                   .value = value,
                   .unit = p.unit,
                   .limit = limit,
                   .level = level,
                   .text = std::move(text)};
}

}  // namespace

std::optional<LiveAlarm> limit_text(const quarn_core::screen::PointWithOwnerRef& entry,
                                    const std::optional<PointValue>& value) {
  // Null for a missing value as well as for one that is not a number, so both end in no alarm.
  const double* number = value ? value->if_number() : nullptr;
  if (number == nullptr || !std::isfinite(*number)) return std::nullopt;
  const double v = *number;
  const auto& p = entry.point;
  // The owner's status is read only for a value past a limit: most are not.
  const bool high = p.hi && v > *p.hi;
  // With `hi` at 80, a value of 80 passes and 80.5 is high. A limit that is not set never
  // triggers.
  if (!high && !(p.lo && v < *p.lo)) return std::nullopt;
  if (sim::is_stopped_status(entry.owner_status)) return std::nullopt;
  if (high) {
    return alarm_of(entry, v, *p.hi, "high",
                    fmt::format("{}{}偏高（当前 {}{}，上限 {}）", entry.owner_name, p.label,
                                format_plain_double(v), p.unit, format_plain_double(*p.hi)));
  }
  // Reached only when the low test held, so `p.lo` is known to be set here.
  return alarm_of(entry, v, *p.lo, "low",
                  fmt::format("{}{}偏低（当前 {}{}，下限 {}）", entry.owner_name, p.label,
                              format_plain_double(v), p.unit, format_plain_double(*p.lo)));
}

std::optional<LiveAlarm> limit_text(const quarn_core::screen::PointWithOwner& entry,
                                    const std::optional<PointValue>& value) {
  // The temporary view lives until the call returns; the alarm holds its own copies of the owner's
  // id and name.
  return limit_text(quarn_core::screen::PointWithOwnerRef{entry.point, entry.owner_id,
                                                          entry.owner_name, entry.owner_status},
                    value);
}

}  // namespace quarn_collect::realtime
