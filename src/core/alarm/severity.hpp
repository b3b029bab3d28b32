#pragma once
// Rank and tolerant reading of alarm severities. The enumerators are declared
// lowest first, so the built-in comparisons of `AlarmSeverity` follow the rank.

#include <string_view>

#include "core/alarm/words.hpp"

namespace quarn_core::alarm {

// 0 for low up to 3 for critical; alarm lists show higher ranks first.
[[nodiscard]] constexpr int rank(AlarmSeverity s) { return static_cast<int>(s); }

// Reads a stored severity text without ever failing: trimmed and ASCII
// lower-cased, "low"/"提示", "high"/"严重" and "critical"/"紧急" are taken;
// everything else, the empty text included, is medium.
[[nodiscard]] AlarmSeverity from_str_lossy(std::string_view text);

}  // namespace quarn_core::alarm
