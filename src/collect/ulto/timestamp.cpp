/*
 * Renders instants as local clock texts and reads the gateway's time members into the same form.
 * Numbers and numeric texts share from_number, which settles the unit before the range check in
 * local_clock_text. Other texts are cut, not parsed, and get no time zone conversion.
 */
#include "collect/ulto/timestamp.hpp"

#include <fmt/format.h>
#include <time.h>

#include <cmath>
#include <ctime>

#include "collect/ulto/values.hpp"
#include "core/saturating.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace quarn_collect::ulto {

namespace {

// 262143-01-01T00:00:00Z and -262143-01-01T00:00:00Z in epoch milliseconds.
constexpr std::int64_t kMaxEpochMs = 8'210'266'876'799'999;
constexpr std::int64_t kMinEpochMs = -8'334'601'315'200'000;

// Values above this are milliseconds, the rest seconds.
constexpr double kMillisecondsFrom = 1e12;

std::optional<std::string> from_number(double v) {
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  // 1700000000 counts as seconds and becomes 1700000000000; that larger number given directly is
  // above the limit and stays.
  const double ms = v > kMillisecondsFrom ? v : v * 1000.0;
  return local_clock_text(quarn_core::saturating_i64(ms));
}

}  // namespace

std::optional<std::string> local_clock_text(std::int64_t epoch_ms) {
  if (epoch_ms > kMaxEpochMs || epoch_ms < kMinEpochMs) return std::nullopt;
  std::int64_t secs = epoch_ms / 1000;
  // Division rounds toward zero, so -1 ms gives 0 with remainder -1; stepping back gives second
  // -1, which contains it.
  if (epoch_ms % 1000 < 0) --secs;
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string local_clock_text(const quarn_core::LocalTime& t) {
  return fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
}

std::optional<std::string> ulto_timestamp(const quarn_core::json::Value& v) {
  if (v.is_number()) return from_number(v.to_double());
  const std::string* s = v.if_string();
  if (s == nullptr) return std::nullopt;

  const std::string_view text = quarn_core::text::trim_white_space(*s);
  if (text.empty()) return std::nullopt;
  // "0" and "nan" count as numbers here and give nothing, not their own text.
  if (const auto n = parse_decimal(text)) return from_number(*n);

  const auto space = text.rfind(' ');
  const auto t = text.rfind('T');
  std::size_t cut = 0;
  if (space != std::string_view::npos) cut = space + 1;
  if (t != std::string_view::npos && t + 1 > cut) cut = t + 1;
  // "2024-05-01T08:30:15.250" is cut at 11 and yields "08:30:15". Only the length and the two
  // colons are checked, not the digits.
  const std::string_view head = quarn_core::text::cut_chars(text.substr(cut), 8);
  if (head.size() == 8 && head[2] == ':' && head[5] == ':') return std::string(head);
  return std::string(text);
}

}  // namespace quarn_collect::ulto
