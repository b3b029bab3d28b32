/*
 * Formats the clock's local time as a full stamp and a shorter label; the returning form fills its
 * result through the overwriting one.
 */
#include "collect/realtime/tick_times.hpp"

#include "collect/ulto/timestamp.hpp"

namespace quarn_collect::realtime {

TickTimes tick_times(const quarn_core::Clock& clock) {
  TickTimes out;
  write_tick_times(clock, out);
  return out;
}

void write_tick_times(const quarn_core::Clock& clock, TickTimes& out) {
  quarn_core::write_local_date_time_text(clock.local_now(), out.timestamp);
  out.label = ulto::local_clock_text(clock.local_now());
}

}  // namespace quarn_collect::realtime
