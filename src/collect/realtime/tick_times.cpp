#include "collect/realtime/tick_times.hpp"

#include <fmt/format.h>

#include <iterator>

#include "collect/ulto/timestamp.hpp"

namespace quarn_collect::realtime {

TickTimes tick_times(const quarn_core::Clock& clock) {
  TickTimes out;
  out.timestamp = quarn_core::local_date_time_text(clock.local_now());
  out.label = ulto::local_clock_text(clock.local_now());
  return out;
}

void write_tick_times(const quarn_core::Clock& clock, TickTimes& out) {
  // The stamp as local_date_time_text writes it.
  const quarn_core::LocalTime t = clock.local_now();
  out.timestamp.clear();
  fmt::format_to(std::back_inserter(out.timestamp), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year,
                 t.month, t.day, t.hour, t.minute, t.second);
  out.label = ulto::local_clock_text(clock.local_now());
}

}  // namespace quarn_collect::realtime
