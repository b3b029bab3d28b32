/*
 * Decides what a tick stores. A live value first becomes a sample through sample_of, then
 * should_record weighs it against the last recorded one, with checks whose order matters. The
 * functions keep no state, so the caller must remember the last sample per group and tag.
 * Separately, retention_in_force reduces the groups' retentions to one number of days.
 */
#include "history/history_store/recording_rules.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/saturating.hpp"
#include "core/text/white_space.hpp"

namespace quarn_history::history_store {

using quarn_core::history::HistoryGroup;
using quarn_core::history::HistoryMode;

namespace {

constexpr std::int64_t kMsPerSec = 1000;
constexpr std::int64_t kMinHeartbeatSec = 5;

// A decimal number with optional sign, fraction and exponent, the whole text.
std::optional<double> read_decimal(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes a minus but no plus.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-' && digits[1] != '+')
    digits.remove_prefix(1);
  // A lone "+" is not stripped above and fails in from_chars.
  if (digits.empty()) return std::nullopt;
  double v = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, v, std::chars_format::general);
  // Rejects trailing text, as in "12 kPa", and also text with no number at all, where ptr stays at
  // the start.
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinite, underflow as zero: strtod tells which.
    const std::string copy(digits);
    // strtod needs a terminated string, which a view does not promise, hence the copy.
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

Sample sample_of(const quarn_core::tag_table::LiveValue& live) {
  if (live.quality != PointQuality::good) return {std::nullopt, live.quality};
  if (!live.value) return {std::nullopt, PointQuality::bad};
  const auto& v = *live.value;
  if (const bool* b = v.if_bool()) return {*b ? 1.0 : 0.0, PointQuality::good};
  if (const double* d = v.if_number()) {
    if (std::isfinite(*d)) return {*d, PointQuality::good};
    return {std::nullopt, PointQuality::bad};
  }
  if (const std::string* s = v.if_text()) {
    const auto n = read_decimal(quarn_core::text::trim(*s));
    // read_decimal can return infinity, for "1e999" say, so finiteness is checked here.
    if (n && std::isfinite(*n)) return {*n, PointQuality::good};
    return {std::nullopt, PointQuality::not_format};
  }
  return {std::nullopt, PointQuality::bad};
}

bool should_record(const HistoryGroup& group, const LastRecorded* last, const Sample& candidate,
                   std::int64_t now_ms) {
  if (last == nullptr) return true;
  // Stands before the quality check, so even a change of quality waits until the clock has caught
  // up with the last sample.
  if (now_ms < last->ts_ms) return false;  // the clock went back
  if (candidate.quality != last->quality) return true;
  const std::int64_t elapsed = quarn_core::saturating_sub(now_ms, last->ts_ms);
  // An interval of 0 counts as 1 s; with 5, an elapsed 4999 ms is too early and 5000 ms records.
  if (group.mode == HistoryMode::periodic)
    return elapsed >= std::max<std::int64_t>(group.interval_sec, 1) * kMsPerSec;
  // Tested before the minimum interval, so a longer minimum cannot hold the heartbeat back. A
  // heartbeat set to 2 acts as 5 s.
  if (elapsed >= std::max<std::int64_t>(group.heartbeat_sec, kMinHeartbeatSec) * kMsPerSec)
    return true;
  if (elapsed < static_cast<std::int64_t>(group.min_interval_sec) * kMsPerSec) return false;
  if (candidate.value.has_value() != last->value.has_value()) return true;
  // Past this line both samples hold a value, so the dereferences below are valid.
  if (!candidate.value) return false;
  // NaN fails the comparison and counts as 0.
  const double deadband = group.deadband > 0 ? group.deadband : 0.0;
  // With a deadband of 0.5 and a last value of 10.0, 10.3 is dropped and 10.5 recorded. With 0 an
  // unchanged value passes too.
  return std::fabs(*candidate.value - *last->value) >= deadband;
}

std::uint32_t retention_in_force(std::span<const HistoryGroup> groups) {
  std::optional<std::uint32_t> largest;
  // Enabled groups with 30 and 365 days give 365. A lone enabled group with 0 gives 1 after
  // clamping, not the default.
  for (const auto& g : groups)
    if (g.enabled) largest = std::max(largest.value_or(0), g.retention_days);
  return clamp_keep_days(largest.value_or(kDefaultKeepDays));
}

}  // namespace quarn_history::history_store
