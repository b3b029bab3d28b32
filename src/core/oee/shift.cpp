/*
 * Turns clock texts into minutes after midnight and supplies the two default shifts. Parsing trims
 * the whole text, splits it at the first colon and reads each side as a number before checking the
 * ranges.
 */
#include "core/oee/shift.hpp"

#include <limits>

#include "core/text/white_space.hpp"

namespace quarn_core::oee {

namespace {

// An optional "+" and one or more ASCII digits whose value fits u32.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot wrap however long the text is.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::uint32_t> ShiftDef::parse_hhmm(std::string_view text) {
  const std::string_view t = text::trim(text);
  const auto colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hour = parse_u32(t.substr(0, colon));
  // A second colon ends up in this part and fails as a non-digit.
  const auto minute = parse_u32(t.substr(colon + 1));
  if (!hour || !minute || *hour >= 24 || *minute >= 60) return std::nullopt;
  // "08:30" gives 8 * 60 + 30 = 510.
  return *hour * 60 + *minute;
}

std::vector<ShiftDef> default_shifts() {
  return {
      {"day", "白班", "08:00", "20:00"},
      {"night", "夜班", "20:00", "08:00"},
  };
}

}  // namespace quarn_core::oee
