/*
 * Formats the clock's local time twice, as a full date and time and as the tick's label.
 */
#include "collect/realtime/tick_times.hpp"

#include "collect/ulto/timestamp.hpp"

namespace quarn_collect::realtime {

TickTimes tick_times(const quarn_core::Clock& clock) {
  TickTimes out;
  out.timestamp = quarn_core::local_date_time_text(clock.local_now());
  out.label = ulto::local_clock_text(clock.local_now());
  return out;
}

}  // namespace quarn_collect::realtime
