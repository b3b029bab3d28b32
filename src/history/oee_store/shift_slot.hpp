#pragma once
// Which shift, and which shift date, an instant belongs to, and when that
// shift ends. Every segment and counter of the equipment statistics is filed
// under the slot of its tick.

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/oee/shift.hpp"

namespace quarn_history::oee_store {

inline constexpr std::string_view kUnscheduledShiftId = "unscheduled";
inline constexpr std::string_view kUnscheduledShiftName = "非排班时段";

struct ShiftSlot {
  std::string shift_date;  // "YYYY-MM-DD"; a shift over midnight keeps its start date
  std::string shift_id;
  std::string shift_name;
  std::int64_t ends_at_ms = 0;

  friend bool operator==(const ShiftSlot&, const ShiftSlot&) = default;
};

// The slot of `ts_ms` in the machine's zone: the first of `shifts` that holds
// it (shifts whose times do not parse are skipped; equal start and end is a
// 24-hour shift), else the unscheduled slot of the day, ending at the next
// local midnight. An instant outside the calendar is read as `clock`'s now.
// Never fails.
[[nodiscard]] ShiftSlot resolve_shift(std::int64_t ts_ms,
                                      const std::vector<quarn_core::oee::ShiftDef>& shifts,
                                      const quarn_core::Clock& clock = quarn_core::system_clock());

}  // namespace quarn_history::oee_store
