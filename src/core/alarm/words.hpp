#pragma once
// Enumerations of alarm rules, with their words in declared order, and the
// rank and tolerant reading of severities. The severities are declared lowest
// first, so the built-in comparisons of `AlarmSeverity` follow the rank.

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "core/record/words.hpp"

namespace quarn_core::alarm {

enum class AlarmSeverity : std::uint8_t { low, medium, high, critical };
enum class AlarmCondition : std::uint8_t { high, low, equal, not_equal };

constexpr auto word_table(std::type_identity<AlarmSeverity>) {
  return record::words<AlarmSeverity>("low", "medium", "high", "critical");
}
constexpr auto word_table(std::type_identity<AlarmCondition>) {
  return record::words<AlarmCondition>("high", "low", "equal", "not_equal");
}

// 0 for low up to 3 for critical; alarm lists show higher ranks first.
[[nodiscard]] constexpr int rank(AlarmSeverity s) { return static_cast<int>(s); }

// Reads a stored severity text without ever failing: trimmed and ASCII
// lower-cased, "low"/"提示", "high"/"严重" and "critical"/"紧急" are taken;
// everything else, the empty text included, is medium.
[[nodiscard]] AlarmSeverity from_str_lossy(std::string_view text);

}  // namespace quarn_core::alarm
