/*
 * Pins the rules that decide what enters the history and how long it stays. sample_of reduces a
 * live value to an optional number with a quality, should_record compares such a sample with the
 * last recorded one under a group's settings, and retention_in_force takes one number of days from
 * a list of groups. The tests are mostly tables whose rows fail independently, each naming itself
 * in the message. Times are plain millisecond numbers passed in, so no clock is involved.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "history/history_store/recording_rules.hpp"

namespace {

using namespace quarn_history::history_store;
using quarn_core::history::HistoryGroup;
using quarn_core::history::HistoryMode;
using quarn_core::screen::PointValue;
using quarn_core::tag_table::LiveValue;
using Q = PointQuality;

// Serves both as a reading that is not a number and as an unusable deadband.
constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// nullopt means no value at all, while PointValue(nullptr) is a value that is null; the table
// below expects the same result for both.
LiveValue live(std::optional<PointValue> v, Q q = Q::good) {
  LiveValue l;
  l.name = "t";
  l.value = std::move(v);
  l.quality = q;
  return l;
}

// A sample has a number only when its quality is good. Text is trimmed, including the wide space
// U+3000, and must then be a finite number to its last character, else it becomes not_format. Too
// small a number reads as 0, but too large a one is refused. A good reading without a finite
// number turns bad, and any other quality is kept while its value is dropped.
TEST(HistorySampleOf, ConversionTable) {
  struct Row {
    const char* what;
    LiveValue in;
    Sample want;
  };
  const Row rows[] = {
      {"padded text", live(PointValue(" 12.5 ")), {12.5, Q::good}},
      {"text with sign and exponent", live(PointValue("+1.5e3")), {1500.0, Q::good}},
      {"negative text", live(PointValue("\u3000-0.25")), {-0.25, Q::good}},
      {"text underflow reads as 0", live(PointValue("1e-400")), {0.0, Q::good}},
      {"text abc", live(PointValue("abc")), {std::nullopt, Q::not_format}},
      {"text inf", live(PointValue("inf")), {std::nullopt, Q::not_format}},
      {"text NaN", live(PointValue("NaN")), {std::nullopt, Q::not_format}},
      {"text overflow", live(PointValue("1e400")), {std::nullopt, Q::not_format}},
      {"text with trailing junk", live(PointValue("12.5x")), {std::nullopt, Q::not_format}},
      {"blank text", live(PointValue("  ")), {std::nullopt, Q::not_format}},
      {"double sign", live(PointValue("+-1")), {std::nullopt, Q::not_format}},
      {"true", live(PointValue(true)), {1.0, Q::good}},
      {"false", live(PointValue(false)), {0.0, Q::good}},
      {"number", live(PointValue(-3.5)), {-3.5, Q::good}},
      {"good NaN", live(PointValue(kNoValue)), {std::nullopt, Q::bad}},
      {"good infinity", live(PointValue(-kInf)), {std::nullopt, Q::bad}},
      {"good null", live(PointValue(nullptr)), {std::nullopt, Q::bad}},
      {"good without a value", live(std::nullopt), {std::nullopt, Q::bad}},
      {"other quality drops the value", live(PointValue(5.0), Q::uncertain),
       {std::nullopt, Q::uncertain}},
      {"disconnected", live(PointValue(5.0), Q::device_disconnect),
       {std::nullopt, Q::device_disconnect}},
  };
  for (const auto& r : rows) EXPECT_EQ(sample_of(r.in), r.want) << r.what;
}

// The default heartbeat of 300 seconds lies beyond the short times used in most rows, so it does
// not decide them by accident.
HistoryGroup on_change(double deadband, std::uint32_t min_interval, std::uint32_t heartbeat = 300) {
  HistoryGroup g;
  g.id = "g";
  g.mode = HistoryMode::on_change;
  g.deadband = deadband;
  g.min_interval_sec = min_interval;
  g.heartbeat_sec = heartbeat;
  return g;
}

HistoryGroup periodic(std::uint32_t interval) {
  HistoryGroup g;
  g.id = "g";
  g.mode = HistoryMode::periodic;
  g.interval_sec = interval;
  return g;
}

// The rows fix an order of precedence. Without a last record the sample is written; a clock gone
// back blocks everything else, and then a quality change is written at once in both modes. A
// periodic group next looks just at its interval. An on_change group writes when the heartbeat is
// due, even inside the minimum interval, and otherwise needs that interval to pass before a change
// counts.
TEST(HistoryDecision, DecisionTable) {
  constexpr std::int64_t kLast = 1'000'000;
  struct Row {
    const char* what;
    HistoryGroup group;
    std::optional<LastRecorded> last;  // recorded at kLast
    Sample candidate;
    std::int64_t elapsed_ms;
    bool want;
  };
  // With a deadband of 0.5, 10.49 differs by too little and 10.5 by just enough. These halves are
  // exact in binary, so the equality case does not hang on rounding. With a deadband of 0 an
  // unchanged 10 is written too, since a difference of 0 reaches it.
  const LastRecorded good10{10.0, kLast, Q::good};
  // Good quality without a number, so a value appearing or vanishing can be tested with no quality
  // change to trigger the record first.
  const LastRecorded no_value_good{std::nullopt, kLast, Q::good};
  // Shares its quality with the candidate, so two samples without values count as no change even
  // at deadband 0.
  const LastRecorded disconnected{std::nullopt, kLast, Q::device_disconnect};
  const Row rows[] = {
      {"no memory", on_change(1, 60), std::nullopt, {10.0, Q::good}, 0, true},
      {"deadband 0, unchanged, before min interval", on_change(0, 5), good10, {10.0, Q::good},
       4999, false},
      {"deadband 0, unchanged, at min interval", on_change(0, 5), good10, {10.0, Q::good}, 5000,
       true},
      {"deadband 0, min interval 0, same tick time", on_change(0, 0), good10, {10.0, Q::good}, 0,
       true},
      {"deadband NaN counts as 0", on_change(kNoValue, 0), good10, {10.0, Q::good}, 1, true},
      {"negative deadband counts as 0", on_change(-4, 0), good10, {10.0, Q::good}, 1, true},
      {"change below the deadband", on_change(0.5, 0), good10, {10.49, Q::good}, 1000, false},
      {"change of exactly the deadband", on_change(0.5, 0), good10, {10.5, Q::good}, 1000, true},
      {"downward change of exactly the deadband", on_change(0.5, 0), good10, {9.5, Q::good}, 1000,
       true},
      {"heartbeat 3 acts as 5: at 4999", on_change(100, 0, 3), good10, {10.0, Q::good}, 4999,
       false},
      {"heartbeat 3 acts as 5: at 5000", on_change(100, 0, 3), good10, {10.0, Q::good}, 5000,
       true},
      {"heartbeat beats the min interval", on_change(100, 600, 300), good10, {10.0, Q::good},
       300'000, true},
      {"value went", on_change(100, 0), good10, {std::nullopt, Q::good}, 1000, true},
      {"value came", on_change(100, 0), no_value_good, {3.0, Q::good}, 1000, true},
      {"value came, before min interval", on_change(100, 5), no_value_good, {3.0, Q::good}, 1000,
       false},
      {"neither has a value", on_change(0, 0), disconnected, {std::nullopt, Q::device_disconnect},
       1000, false},
      {"periodic interval 0 acts as 1 s: at 999", periodic(0), good10, {11.0, Q::good}, 999, false},
      {"periodic interval 0 acts as 1 s: at 1000", periodic(0), good10, {10.0, Q::good}, 1000,
       true},
      {"periodic ignores changes", periodic(60), good10, {99.0, Q::good}, 59'999, false},
      {"quality change in a periodic group before its interval", periodic(60), good10,
       {std::nullopt, Q::device_disconnect}, 1, true},
      {"quality change before the min interval", on_change(0, 60), good10,
       {std::nullopt, Q::device_disconnect}, 0, true},
      {"clock back, same sample", on_change(0, 0), good10, {10.0, Q::good}, -1, false},
      {"clock back, quality change", on_change(0, 0), good10,
       {std::nullopt, Q::device_disconnect}, -1, false},
      {"clock back, long heartbeat-sized step", periodic(1), good10, {10.0, Q::good},
       -86'400'000, false},
  };
  for (const auto& r : rows) {
    // A null pointer is how should_record is told that nothing was recorded yet. Otherwise it
    // points into the row, which outlives the call.
    const LastRecorded* last = r.last ? &*r.last : nullptr;
    EXPECT_EQ(should_record(r.group, last, r.candidate, kLast + r.elapsed_ms), r.want) << r.what;
  }
}

// The span from kMin to kMax does not fit in an int64, so a plain subtraction would overflow.
// Saturated, it is still longer than any interval and the sample is due; the reverse direction
// must stay negative and record nothing.
TEST(HistoryDecision, ExtremeTimesSaturate) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const LastRecorded at_min{1.0, kMin, Q::good};
  const LastRecorded at_max{1.0, kMax, Q::good};
  const auto heartbeat = on_change(100, 0, 86400);
  // The largest possible interval, about 136 years. In milliseconds it no longer fits in 32 bits.
  const auto hourly = periodic(std::numeric_limits<std::uint32_t>::max());
  EXPECT_TRUE(should_record(heartbeat, &at_min, {1.0, Q::good}, kMax));
  EXPECT_TRUE(should_record(hourly, &at_min, {1.0, Q::good}, kMax));
  EXPECT_FALSE(should_record(heartbeat, &at_max, {1.0, Q::good}, kMin));
  // Here no time has passed at all, so even at the edge of the range the interval is not reached.
  EXPECT_FALSE(should_record(hourly, &at_max, {1.0, Q::good}, kMax));
}

// The longest retention among the enabled groups wins, so no group loses data early: 30 and 400
// give 400, and the disabled 1000 is ignored. The result is held between 1 and 3650. With no
// enabled group it is 90.
TEST(HistoryRetention, KeepDaysOfTheEnabledGroups) {
  auto group = [](bool enabled, std::uint32_t days) {
    HistoryGroup g;
    g.enabled = enabled;
    g.retention_days = days;
    return g;
  };
  struct Row {
    const char* what;
    std::vector<HistoryGroup> groups;
    std::uint32_t want;
  };
  const Row rows[] = {
      {"no group", {}, 90},
      {"only disabled groups", {group(false, 400)}, 90},
      {"30 and 400", {group(true, 30), group(true, 400), group(false, 1000)}, 400},
      {"0 keeps 1", {group(true, 0)}, 1},
      {"5000 keeps 3650", {group(true, 5000)}, 3650},
  };
  for (const auto& r : rows) EXPECT_EQ(retention_in_force(r.groups), r.want) << r.what;
}

}  // namespace
