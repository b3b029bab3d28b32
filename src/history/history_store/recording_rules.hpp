#pragma once
// The rules by which one tick decides, per group and tag, whether a sample is
// recorded: the sample a live value stands for, the comparison with the last
// recorded one, and the retention the groups ask for.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/history/group.hpp"
#include "core/screen/point_words.hpp"
#include "core/tag_table/live_value.hpp"

namespace quarn_history::history_store {

using quarn_core::screen::PointQuality;

// What a sample holds: a finite number only with quality good.
struct Sample {
  std::optional<double> value{};
  PointQuality quality = PointQuality::good;

  friend bool operator==(const Sample&, const Sample&) = default;
};

// The last sample recorded for one group and tag.
struct LastRecorded {
  std::optional<double> value{};
  std::int64_t ts_ms = 0;
  PointQuality quality = PointQuality::good;

  friend bool operator==(const LastRecorded&, const LastRecorded&) = default;
};

// One row waiting to be written into its day file.
struct PendingSample {
  std::optional<double> value{};
  std::string tag{};
  std::int64_t ts_ms = 0;
  PointQuality quality = PointQuality::good;

  friend bool operator==(const PendingSample&, const PendingSample&) = default;
};

// The sample a live value stands for: numbers, booleans as 1 and 0, and texts
// that read as a finite decimal number; anything else with quality good is
// recorded without a value (bad, or not_format for a text).
[[nodiscard]] Sample sample_of(const quarn_core::tag_table::LiveValue& live);

// Whether `candidate` is recorded at `now_ms` for a group whose last sample
// of the tag is `last` (none when it has never recorded one).
[[nodiscard]] bool should_record(const quarn_core::history::HistoryGroup& group,
                                 const LastRecorded* last, const Sample& candidate,
                                 std::int64_t now_ms);

constexpr std::uint32_t kDefaultKeepDays = quarn_core::history::kDefaultRetentionDays;
constexpr std::uint32_t kMaxKeepDays = quarn_core::history::kMaxRetentionDays;

// Days kept by the hourly purge: the largest retention of the enabled groups,
// 90 without one, within 1..3650.
[[nodiscard]] std::uint32_t retention_in_force(
    std::span<const quarn_core::history::HistoryGroup> groups);

// Keep days as the purge applies them: 0 is 1, above 3650 is 3650.
[[nodiscard]] constexpr std::uint32_t clamp_keep_days(std::uint32_t days) {
  return days == 0 ? 1 : days > kMaxKeepDays ? kMaxKeepDays : days;
}

}  // namespace quarn_history::history_store
