#pragma once
// One tag's answer to a history query: its points (raw samples or buckets,
// with the left boundary sample first when there is one) and statistics over
// the range.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"
#include "core/screen/point_words.hpp"

namespace quarn_history::history_store {

using quarn_core::screen::PointQuality;

struct HistoryPoint {
  std::int64_t ts_ms = 0;
  std::string time{};             // the same instant as local time
  std::optional<double> value{};  // the sample, or the bucket average
  std::optional<double> min{};    // bucket minimum; none for raw and boundary points
  std::optional<double> max{};
  PointQuality quality = PointQuality::good;
  std::uint64_t samples = 1;  // raw samples behind the point
  bool is_boundary = false;   // the sample taken from before the start

  friend bool operator==(const HistoryPoint&, const HistoryPoint&) = default;
};

struct HistoryStats {
  std::optional<double> min{};
  std::optional<double> max{};
  std::optional<double> avg{};
  std::optional<double> latest{};
  std::uint64_t good_count = 0;
  std::uint64_t bad_count = 0;
  double good_ratio = 0.0;

  friend bool operator==(const HistoryStats&, const HistoryStats&) = default;
};

struct HistorySeries {
  std::string tag{};
  std::string label{};
  std::string unit{};
  std::uint64_t raw_count = 0;  // samples in the range before bucketing
  bool downsampled = false;
  std::vector<HistoryPoint> points{};
  HistoryStats stats{};
  std::optional<double> lo{};  // the tag's limits, when it has them
  std::optional<double> hi{};

  friend bool operator==(const HistorySeries&, const HistorySeries&) = default;
};

// `value` is null without a value; `min` and `max` only for buckets.
constexpr auto record_table(std::type_identity<HistoryPoint>) {
  namespace r = quarn_core::record;
  using W = quarn_core::record::Write;
  using R = HistoryPoint;
  return r::table<R>("HistoryPoint", r::required("ts_ms", &R::ts_ms), r::required("time", &R::time),
                     r::optional("value", &R::value).write(W::always), r::optional("min", &R::min),
                     r::optional("max", &R::max), r::required("quality", &R::quality),
                     r::required("samples", &R::samples),
                     r::required("is_boundary", &R::is_boundary));
}

// A statistic the range does not give is null.
constexpr auto record_table(std::type_identity<HistoryStats>) {
  namespace r = quarn_core::record;
  using W = quarn_core::record::Write;
  using R = HistoryStats;
  return r::table<R>(
      "HistoryStats", r::optional("min", &R::min).write(W::always),
      r::optional("max", &R::max).write(W::always), r::optional("avg", &R::avg).write(W::always),
      r::optional("latest", &R::latest).write(W::always), r::required("good_count", &R::good_count),
      r::required("bad_count", &R::bad_count), r::required("good_ratio", &R::good_ratio));
}

// `lo` and `hi` last, only when set.
constexpr auto record_table(std::type_identity<HistorySeries>) {
  namespace r = quarn_core::record;
  using R = HistorySeries;
  return r::table<R>("HistorySeries", r::required("tag", &R::tag), r::required("label", &R::label),
                     r::required("unit", &R::unit), r::required("raw_count", &R::raw_count),
                     r::required("downsampled", &R::downsampled), r::required("points", &R::points),
                     r::required("stats", &R::stats), r::optional("lo", &R::lo),
                     r::optional("hi", &R::hi));
}

}  // namespace quarn_history::history_store
