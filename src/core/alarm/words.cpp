/*
 * Reads severity texts leniently and checks at compile time the enumerator order that rank relies
 * on.
 */
#include "core/alarm/words.hpp"

#include <string>

#include "core/text/ascii_case.hpp"
#include "core/text/white_space.hpp"

namespace quarn_core::alarm {

// rank is a plain cast, so reordering the enumerators would change ranks; these checks stop the
// build instead.
static_assert(rank(AlarmSeverity::low) == 0 && rank(AlarmSeverity::critical) == 3);
static_assert(AlarmSeverity::low < AlarmSeverity::medium &&
              AlarmSeverity::medium < AlarmSeverity::high &&
              AlarmSeverity::high < AlarmSeverity::critical);

AlarmSeverity from_str_lossy(std::string_view text) {
  const std::string s = text::to_ascii_lower(text::trim(text));
  if (s == "low" || s == "提示") return AlarmSeverity::low;
  if (s == "high" || s == "严重") return AlarmSeverity::high;
  if (s == "critical" || s == "紧急") return AlarmSeverity::critical;
  // " HIGH " is trimmed and lower-cased to "high" above, while "medium" itself matches no test and
  // ends here.
  return AlarmSeverity::medium;
}

}  // namespace quarn_core::alarm
